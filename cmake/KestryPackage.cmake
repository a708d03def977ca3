# Debian packages, made by `cpack -G DEB` in a configured build:
#   kestry      cmd, kestry, the shared library when built shared, manual pages, completion
#   kestry-dev  headers, the library (or its link name), the CMake package and the .pc file
# Build them from a shared-library build installed under /usr, as .ci/package does.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestry)
set(CPACK_PACKAGE_VENDOR "kestry")
set(CPACK_PACKAGE_CONTACT "kestry maintainers <maintainers@kestry.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Runtime dependencies from what the binaries link (dpkg-shlibdeps), and a shlibs file for the
# shared library, so programs built against it depend on this package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# The first line of a description is the package's summary. CPack puts the project-wide summary
# before it unless that is CPack's own default, so that is what it is set to.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "read a private leaderboard and list its members
cmd lists the members of one private leaderboard; kestry shows a board
ranked, as a table, JSON or TSV, and watches it to announce new stars
to a chat webhook.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME kestry)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
# Certificates of the service are verified against the system's roots.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "ca-certificates")

set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "read a private leaderboard: development files
Headers, library, CMake package and pkg-config file of the kestry
library, which fetches a private leaderboard over HTTPS and hands it
out as plain records.")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME kestry-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The public headers include tl/expected.hpp; a static library leaves linking libcurl and
# libcrypto to its user.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libexpected-dev, libcurl4-openssl-dev, libssl-dev")

include(CPack)
