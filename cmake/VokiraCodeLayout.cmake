# Code laid out by use. The core library and the program are compiled with one section per
# function, and their link puts first, together, the functions that start-up and the idle loop run
# (and after them those a registration and the SIP thread's idle turns run), in the order a
# profile of the real program listed them (scripts/link-order). The kernel maps a file's pages
# around each page a process touches, so code spread over the whole text keeps most of it
# resident; packed together, an idle program keeps little more than the code it runs.
#
# The order file is plain text: one input section name a line (".text.<symbol>"), "#" comments.
# It reaches only the link: the target is linked with the linker's own default script for its
# kind of output and -z options (as `ld --verbose` prints it, read at configure time), in which
# the named sections are taken first into .text, in the file's order; everything else is laid
# out as before. The code stays one .text section, as tools that name functions from it expect
# (valgrind reads symbols only there). A name that no longer exists matches nothing, silently.
# Should the linker print no default script with a .text of the known form, the target is
# linked as before, without an order.

# The static libraries of this project that `target` links, directly or through others.
function(_vkx_own_static_libraries target out)
  set(found)
  set(pending ${target})
  set(seen)
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(links ${current} ${property})
      if(NOT links)
        continue()
      endif()
      foreach(link ${links})
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
        if(NOT TARGET ${link})
          continue()
        endif()
        get_target_property(imported ${link} IMPORTED)
        get_target_property(type ${link} TYPE)
        if(NOT imported AND type STREQUAL "STATIC_LIBRARY")
          list(APPEND found ${link})
          list(APPEND pending ${link})
        endif()
      endforeach()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Compiles `target` and the static libraries of ours it links with one section per function, and
# links `target` with the functions named in `order_file` first.
function(vkx_lay_out_code target order_file)
  _vkx_own_static_libraries(${target} libraries)
  foreach(compiled ${target} ${libraries})
    target_compile_options(${compiled} PRIVATE -ffunction-sections)
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${order_file})
  set(sections "")
  if(EXISTS ${order_file})
    file(STRINGS ${order_file} names REGEX "^[^#]")
    foreach(name ${names})
      string(STRIP "${name}" name)
      # Only section names: anything else in the file would become linker-script syntax.
      if(name MATCHES "^\\.text\\.[A-Za-z0-9_.$]+$")
        string(APPEND sections "    *(${name})\n")
      endif()
    endforeach()
  endif()
  # The default script of this kind of output, with the -z options given (some choose another
  # script: -z now, -z noseparate-code).
  get_target_property(type ${target} TYPE)
  set(kind -pie)
  if(type STREQUAL "SHARED_LIBRARY")
    set(kind -shared)
  endif()
  set(z_options)
  get_target_property(options ${target} LINK_OPTIONS)
  if(options)
    foreach(option ${options})
      string(REGEX MATCHALL "-z,[^,]+" found "${option}")
      foreach(z ${found})
        string(REPLACE "," ";" z "${z}")
        list(APPEND z_options ${z})
      endforeach()
    endforeach()
  endif()
  execute_process(COMMAND ${CMAKE_LINKER} ${kind} ${z_options} --verbose
                  OUTPUT_VARIABLE verbose ERROR_QUIET RESULT_VARIABLE failed)
  set(rule "==================================================")
  string(FIND "${verbose}" "${rule}\n" begin)
  string(FIND "${verbose}" "\n${rule}" end REVERSE)
  set(text_start "  .text           :\n  {\n")
  if(failed OR begin EQUAL -1 OR end LESS_EQUAL begin)
    message(STATUS "${target}: the linker printed no default script; linked without an order")
    return()
  endif()
  string(LENGTH "${rule}\n" skip)
  math(EXPR begin "${begin} + ${skip}")
  math(EXPR length "${end} - ${begin}")
  string(SUBSTRING "${verbose}" ${begin} ${length} default)
  string(FIND "${default}" "${text_start}" at)
  if(at EQUAL -1)
    message(STATUS "${target}: no .text of the known form in the linker's script; linked "
                   "without an order")
    return()
  endif()
  string(REPLACE "${text_start}" "${text_start}${sections}" script_text "${default}")
  set(script ${CMAKE_BINARY_DIR}/link-order/${target}.ld)
  # Written only when it changes, so that an unchanged order relinks nothing.
  file(CONFIGURE OUTPUT ${script} CONTENT
       "/* The linker's default script, with the sections ${order_file} names first in .text. */\n${script_text}\n"
       @ONLY)
  target_link_options(${target} PRIVATE "LINKER:-T,${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()
