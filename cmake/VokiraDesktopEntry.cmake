# Run at install time (install(CODE)): writes the desktop entry with the installed program's full
# path, which only the install knows (`cmake --install --prefix` may name another prefix than the
# configure did). Expects VKX_DESKTOP_TEMPLATE, VKX_DESKTOP_STAGING and VKX_INSTALL_BINDIR.
set(exec "${CMAKE_INSTALL_PREFIX}/${VKX_INSTALL_BINDIR}/nimbalo")
# Quoted by the desktop entry rules where the path holds a reserved character; inside the quotes
# a backslash, double quote, backquote and dollar are escaped.
if(exec MATCHES "[] \t\"'\\\\<>~|&;$*?#()`[]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
# The value itself escapes each backslash once more.
string(REPLACE "\\" "\\\\" VKX_DESKTOP_EXEC "${exec}")
# One staging folder per destination, so that installs into two prefixes at once do not meet.
string(MD5 staging "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(staging "${VKX_DESKTOP_STAGING}/${staging}")
configure_file("${VKX_DESKTOP_TEMPLATE}" "${staging}/mervak-nimbalo.desktop" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${staging}/mervak-nimbalo.desktop")
