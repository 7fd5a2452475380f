# Every dependency is a Debian package. pkg-config IMPORTED_TARGETs make their headers SYSTEM
# headers, so our warnings stay about our code.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCAP REQUIRED IMPORTED_TARGET libpcap)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(WIRESHARK REQUIRED IMPORTED_TARGET wireshark)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(Threads REQUIRED)

# The wireshark .pc file omits libwiretap.
find_library(WIRETAP_LIBRARY NAMES wiretap REQUIRED)
add_library(netloom_wireshark INTERFACE)
target_link_libraries(netloom_wireshark INTERFACE PkgConfig::WIRESHARK PkgConfig::GLIB ${WIRETAP_LIBRARY})

if(NETLOOM_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(NETLOOM_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
