# The install directories (GNUInstallDirs), with Debian's library directory
# lib/<multiarch triplet> whatever the prefix. GNUInstallDirs picks it only
# for a build configured with the prefix /usr, and cpack installs under /usr
# while a build is configured for /usr/local: the packages' libraries, CMake
# package and pkg-config file would land in /usr/lib. Debian's linker,
# pkg-config and find_package search lib/<triplet> under /usr and /usr/local
# alike. Set once, like any cache value: -DCMAKE_INSTALL_LIBDIR=... wins.
if(NOT DEFINED CACHE{OMBRELIN_MULTIARCH_LIBDIR_SET} AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} OR CMAKE_INSTALL_LIBDIR STREQUAL "lib")
    set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (LIBDIR)" FORCE)
  endif()
  set(OMBRELIN_MULTIARCH_LIBDIR_SET ON CACHE INTERNAL "CMAKE_INSTALL_LIBDIR was given its Debian default")
endif()
include(GNUInstallDirs)
