# The cloud settings of the build (see cloud/README.md): LINTEL_FIREBASE_CONFIG names a real
# Firebase project's settings file; without it the app uses the local cloud of
# cloud/local-cloud.json. Sets LINTEL_CLOUD_SETTINGS (the file used), LINTEL_WEB_APP_URL (its
# site origin) and LINTEL_CONNECT_SOURCES (the policy's connect-src, as JSON list items).

# lintel_connect_sources(SETTINGS_FILE OUT_VAR): the page's connect-src for a settings file; it
# must match frontend/src/policy.js, and the build checks that it does (embed_assets).
function(lintel_connect_sources file out_var)
  file(READ ${file} json)
  string(JSON emulators ERROR_VARIABLE local_error GET ${json} emulators)
  set(loopback "\"http://127.0.0.1:*\", \"http://localhost:*\"")
  if(NOT local_error)
    set(${out_var} "\"'self'\", ${loopback}" PARENT_SCOPE)
    return()
  endif()
  string(JSON auth_domain ERROR_VARIABLE error GET ${json} firebase authDomain)
  if(error)
    message(FATAL_ERROR "${file}: no firebase.authDomain (${error})")
  endif()
  lintel_site_origin(${file} origin)
  set(${out_var} "\"'self'\", \"https://*.googleapis.com\", \"https://*.firebaseio.com\", \
\"https://*.cloudfunctions.net\", \"https://identitytoolkit.googleapis.com\", \
\"https://securetoken.googleapis.com\", \"https://firestore.googleapis.com\", \
\"https://www.googleapis.com\", \"https://${auth_domain}\", \"${origin}\", ${loopback}" PARENT_SCOPE)
endfunction()

function(lintel_site_origin file out_var)
  file(READ ${file} json)
  string(JSON origin ERROR_VARIABLE error GET ${json} siteOrigin)
  if(error)
    message(FATAL_ERROR "${file}: no siteOrigin (${error})")
  endif()
  string(REGEX REPLACE "/$" "" origin "${origin}")
  set(${out_var} "${origin}" PARENT_SCOPE)
endfunction()

set(LINTEL_FIREBASE_CONFIG "" CACHE FILEPATH
    "Cloud settings file of a real Firebase project (empty: the local cloud)")
if(LINTEL_FIREBASE_CONFIG)
  get_filename_component(LINTEL_CLOUD_SETTINGS "${LINTEL_FIREBASE_CONFIG}" ABSOLUTE)
else()
  set(LINTEL_CLOUD_SETTINGS ${CMAKE_CURRENT_LIST_DIR}/local-cloud.json)
endif()
if(NOT EXISTS "${LINTEL_CLOUD_SETTINGS}")
  message(FATAL_ERROR "LINTEL_FIREBASE_CONFIG names ${LINTEL_CLOUD_SETTINGS}, which does not exist.")
endif()
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${LINTEL_CLOUD_SETTINGS})
lintel_site_origin(${LINTEL_CLOUD_SETTINGS} LINTEL_WEB_APP_URL)
lintel_connect_sources(${LINTEL_CLOUD_SETTINGS} LINTEL_CONNECT_SOURCES)
