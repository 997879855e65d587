# Deployment settings. They are compiled into the executable through a
# generated header (build/generated/palvren/deployment_settings.hpp). The
# defaults point at a placeholder domain and hold no real key: a release build
# sets them on the cmake command line.
set(PALVREN_BACKEND_DOMAIN "palvren.example" CACHE STRING "Backend domain (hosts api.<domain>, recordings.<domain>)")
set(PALVREN_API_BASE_URL "https://api.${PALVREN_BACKEND_DOMAIN}" CACHE STRING "Backend API base address")
set(PALVREN_TELEMETRY_ENDPOINT "https://otel.${PALVREN_BACKEND_DOMAIN}" CACHE STRING "Metrics ingest base address")
set(PALVREN_INTERNAL_UPDATE_MANIFEST_URL "https://updates.${PALVREN_BACKEND_DOMAIN}/updates/internal_latest.json" CACHE STRING "Internal update manifest")
set(PALVREN_ANALYTICS_TOKEN "00000000000000000000000000000000" CACHE STRING "Usage-analytics project token")
set(PALVREN_ERROR_REPORTING_DSN "https://00000000000000000000000000000000@errors.${PALVREN_BACKEND_DOMAIN}/0" CACHE STRING "Error-reporting DSN")
set(PALVREN_FEATURE_GATE_CLIENT_KEY "client-0000000000000000000000000000000000000000000" CACHE STRING "Feature-gate client key")
set(PALVREN_FEATURE_GATE_API_BASE "https://featuregates.${PALVREN_BACKEND_DOMAIN}" CACHE STRING "Feature-gate service base address (POST <base>/v1/initialize)")
set(PALVREN_TRACKING_ENABLED ON CACHE BOOL "Error reporting on")
set(PALVREN_ENVIRONMENT "production" CACHE STRING "Environment tier: development, staging or production")
set_property(CACHE PALVREN_ENVIRONMENT PROPERTY STRINGS development staging production)

string(REPLACE "." "\\\\." PALVREN_BACKEND_DOMAIN_ESCAPED "${PALVREN_BACKEND_DOMAIN}")
if(PALVREN_TRACKING_ENABLED)
  set(PALVREN_TRACKING_ENABLED_CPP true)
else()
  set(PALVREN_TRACKING_ENABLED_CPP false)
endif()
if(PALVREN_ENVIRONMENT STREQUAL "development")
  set(PALVREN_ENVIRONMENT_CPP Development)
elseif(PALVREN_ENVIRONMENT STREQUAL "staging")
  set(PALVREN_ENVIRONMENT_CPP Staging)
elseif(PALVREN_ENVIRONMENT STREQUAL "production")
  set(PALVREN_ENVIRONMENT_CPP Production)
else()
  message(FATAL_ERROR "PALVREN_ENVIRONMENT must be development, staging or production")
endif()

set(PALVREN_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/deployment_settings.hpp.in
               ${PALVREN_GENERATED_DIR}/palvren/deployment_settings.hpp @ONLY)

# The updater plugin's manifest endpoint and signing public key (the Base64
# text of a minisign public-key file), and the web development server the
# application definition names. The default key is a placeholder whose key
# bytes are all zero, so no update verifies against it; a release build
# passes the real public key.
set(PALVREN_UPDATER_ENDPOINT "https://updates.${PALVREN_BACKEND_DOMAIN}/updates/latest.json" CACHE STRING "Update manifest of the updater plugin")
set(PALVREN_UPDATER_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDAwMDAwMDAwMDAwMDAwMApSV1FBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQQo=" CACHE STRING "Update signature public key (Base64 minisign public-key file)")
set(PALVREN_DEV_SERVER_URL "http://localhost:1420" CACHE STRING "Web development server of the web interface")
# The connectivity probe: any answer to a HEAD request counts as online.
set(PALVREN_CONNECTIVITY_PROBE_URL "https://connectivity.${PALVREN_BACKEND_DOMAIN}/generate_204" CACHE STRING "Connectivity probe (HTTPS, path /generate_204)")
if(NOT PALVREN_CONNECTIVITY_PROBE_URL MATCHES "^https://[^/]+/generate_204$")
  message(FATAL_ERROR "PALVREN_CONNECTIVITY_PROBE_URL must be an https:// address whose path is /generate_204")
endif()
# Telemetry and updates: the metrics ingest token (48 letters and digits),
# the ingest host's label in the backend domain, the company's own mail
# domain (its staff get the internal update manifest) and the analytics
# ingestion address.
set(PALVREN_METRICS_INGEST_TOKEN "000000000000000000000000000000000000000000000000" CACHE STRING "Metrics ingest token")
set(PALVREN_TELEMETRY_HOST_LABEL "otel" CACHE STRING "Host label of the metrics ingest service in the backend domain")
set(PALVREN_COMPANY_MAIL_DOMAIN "${PALVREN_BACKEND_DOMAIN}" CACHE STRING "Mail domain of the company's staff")
set(PALVREN_ANALYTICS_API_BASE "https://analytics.${PALVREN_BACKEND_DOMAIN}" CACHE STRING "Usage-analytics ingestion address")
# The web application's host (its sign-in page is opened in the browser and
# hands the sign-in back to the application): a host name, optionally with a
# port, and nothing else.
set(PALVREN_WEB_APP_HOST "app.${PALVREN_BACKEND_DOMAIN}" CACHE STRING "Host of the web application (sign-in page)")
if(NOT PALVREN_WEB_APP_HOST MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
  message(FATAL_ERROR "PALVREN_WEB_APP_HOST must be a host name, optionally with :port")
endif()
# Configured again so that the settings above reach the header too.
configure_file(${CMAKE_SOURCE_DIR}/cmake/deployment_settings.hpp.in
               ${PALVREN_GENERATED_DIR}/palvren/deployment_settings.hpp @ONLY)

# Test-only switches: the loopback network guard of the HTTP client and the
# deployment overrides read from the environment (PALVREN_TEST_*). They are
# compiled only into builds that carry the test suite; a release build (no
# tests, or a Release build type) has no such switch.
if(PALVREN_BUILD_TESTS AND NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(_palvren_test_switches_default ON)
else()
  set(_palvren_test_switches_default OFF)
endif()
option(PALVREN_TEST_SWITCHES "Compile in the test-only switches" ${_palvren_test_switches_default})
if(PALVREN_TEST_SWITCHES AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  message(FATAL_ERROR "PALVREN_TEST_SWITCHES must be off in a ${CMAKE_BUILD_TYPE} build")
endif()
if(PALVREN_TEST_SWITCHES)
  set(PALVREN_TEST_SWITCHES_CPP 1)
else()
  set(PALVREN_TEST_SWITCHES_CPP 0)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_switches.hpp.in
               ${PALVREN_GENERATED_DIR}/palvren/build_switches.hpp @ONLY)
