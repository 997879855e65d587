# Every third-party library comes from Debian packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
# Boost through its own CMake package (Debian's libboost1.81-dev ships
# BoostConfig.cmake); Boost.URL is the compiled library boost_url.
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(date REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)

pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(WEBRTC_APM REQUIRED IMPORTED_TARGET webrtc-audio-processing)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
pkg_check_modules(LIBSECRET IMPORTED_TARGET libsecret-1)
pkg_check_modules(WEBKITGTK IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
# The desktop's status item and global shortcuts beside the GTK windows
# (and XTest for the GUI tests' key presses).
pkg_check_modules(GTK_DESKTOP IMPORTED_TARGET ayatana-appindicator3-0.1 keybinder-3.0 x11)
pkg_check_modules(XTST IMPORTED_TARGET xtst)
if(WEBKITGTK_FOUND AND NOT GTK_DESKTOP_FOUND)
  message(WARNING "libayatana-appindicator3 or keybinder-3.0 missing: the shell stays headless")
  set(WEBKITGTK_FOUND FALSE)
endif()
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

if(NOT EXISTS /usr/include/tl/expected.hpp)
  message(FATAL_ERROR "tl::expected not found (install libexpected-dev)")
endif()

if(PALVREN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(PALVREN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
