# Writes the HTTP client's built-in roots source (cmake -P, run by the build):
#   -DBUNDLE=<PEM bundle> -DTEMPLATE=<embedded_roots.cpp.in> -DOUTPUT=<.cpp>
# A missing bundle gives an empty set of roots. The output is rewritten only
# when its text changes.
set(PALVREN_EMBEDDED_CA_BUNDLE "${BUNDLE}")
set(PALVREN_EMBEDDED_ROOTS_PEM "")
if(EXISTS "${BUNDLE}")
  file(READ "${BUNDLE}" PALVREN_EMBEDDED_ROOTS_PEM)
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
