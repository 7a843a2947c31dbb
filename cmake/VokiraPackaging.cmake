# The Debian package of the installed program (`cpack -G DEB` in the build folder): everything
# `cmake --install` puts into the prefix, under /usr. dpkg-shlibdeps finds the libraries the
# programs and the core link; what is loaded only at run time is named here.
set(CPACK_PACKAGE_NAME mervak)
set(CPACK_PACKAGE_VENDOR Vokira)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Softphone for SIP and IAX2 calls and T.38 fax")
set(CPACK_PACKAGE_DESCRIPTION
  "Mervak registers SIP and IAX2 accounts and places and takes calls with hold, transfer, \
forward, recording and conferences; it sends and receives T.38 faxes, with a print-to-fax \
printer for CUPS, shows voicemail waiting, presence and messages, works with USB telephony \
handsets and can be driven over D-Bus.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Vokira maintainers <maintainers@vokira.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is loaded with the first HTTP or RTSP transfer, libtiff with the first fax document,
# libsrtp2 with the first secured call, the voice processing library with the first echo
# canceller and the G.729, GSM and Speex codecs with the first call using them: the core does
# not link them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libtiff6, libsrtp2-1, libwebrtc-audio-processing1, \
libbcg729-0, libgsm1, libspeex1")
# The desktop's own tools keep the program's handler registration current; CJK fonts show the
# default language; CUPS runs the print-to-fax printer; Qt's Wayland plug-in draws on a Wayland
# session that has no XWayland.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "desktop-file-utils, shared-mime-info, xdg-utils, fonts-noto-cjk, cups, qt6-wayland")
include(CPack)
