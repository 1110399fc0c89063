# What `make install` and the Debian package install, from one set of rules:
# the executables, the icon set, the desktop entry, the metainfo and the
# fontconfig aliases. The package links the aliases into /etc/fonts/conf.d
# when it is configured and removes the link with itself.
include(GNUInstallDirs)

install(TARGETS zelmar zelmar-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The speech service's Whisper worker and the runtime it needs (installed by
# the user: README), beside each other.
# Debian's package documentation: the copyright file and the changelog,
# compressed as the policy asks.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/debian)
execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/data/debian/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/data/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/service/whisper/worker.py
              ${PROJECT_SOURCE_DIR}/service/whisper/requirements.txt
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zelmar-service)
# The command line, once the build has one.
if(TARGET zelmar-cli)
  install(TARGETS zelmar-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(data_bin ${PROJECT_BINARY_DIR}/data)
set(hicolor ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
foreach(size ${ZELMAR_ICON_SIZES})
  install(FILES ${data_bin}/icons/${size}x${size}/${ZELMAR_APP_ID}.png
          DESTINATION ${hicolor}/${size}x${size}/apps)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/data/${ZELMAR_APP_ID}.svg DESTINATION ${hicolor}/scalable/apps)
install(FILES ${data_bin}/${ZELMAR_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${data_bin}/${ZELMAR_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
set(ZELMAR_FONTCONFIG_FILE 45-zelmar-families.conf)
install(FILES ${PROJECT_SOURCE_DIR}/data/fontconfig/${ZELMAR_FONTCONFIG_FILE}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fontconfig/conf.avail)

# `make package`: zelmar_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelmar)
set(CPACK_PACKAGE_VERSION ${ZELMAR_VERSION})
set(CPACK_PACKAGE_CONTACT "The Zelmar developers <zelmar@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Clip videos into short subtitled snippets")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Zelmar turns one long video into short clips with burned-in subtitles, transcribed by a "
       "speech service and rendered with FFmpeg. The package also carries zelmar-service, the "
       "reference speech service, for running everything on one machine.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# The shared libraries the executables link (WebKitGTK, libsecret, libcurl,
# libzip, OpenSSL, Boost, pocketsphinx) come from dpkg-shlibdeps; these are
# the programs and data they run with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
string(CONCAT CPACK_DEBIAN_PACKAGE_DEPENDS
       "ffmpeg, fontconfig, fonts-dejavu-core, fonts-inter, fonts-liberation2, fonts-urw-base35, "
       "gstreamer1.0-libav, gstreamer1.0-plugins-good")
# A Secret Service keeps the sign-in; the desktop's file dialogs and
# browser opener serve browser mode. The speech service's own recognisers
# are for a user who runs it: an interpreter for the Whisper runtime, and
# pocketsphinx's English model for --engine pocketsphinx.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc, xdg-utils, python3-venv, pocketsphinx-en-us")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "zenity | kdialog")
configure_file(${PROJECT_SOURCE_DIR}/data/debian/postinst.in ${PROJECT_BINARY_DIR}/debian/postinst
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
configure_file(${PROJECT_SOURCE_DIR}/data/debian/postrm.in ${PROJECT_BINARY_DIR}/debian/postrm
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/postinst
                                       ${PROJECT_BINARY_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
