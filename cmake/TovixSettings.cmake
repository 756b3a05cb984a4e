# Deployment settings of the build: the hosts the program and its page talk
# to, the application identifier and the update key. A release build carries
# the production values below; test and demo builds (TOVIX_SERVICE_ORIGIN set)
# point the service's own hosts at the local fake service.

set(TOVIX_APP_IDENTIFIER "com.tovix" CACHE STRING "Application identifier (reverse domain)")
set(TOVIX_API_ORIGIN "https://api.tovix.com" CACHE STRING "Service API origin")
set(TOVIX_MEDIA_ORIGIN "https://media.tovix.com" CACHE STRING "Service media origin")
set(TOVIX_UPDATE_ORIGIN "https://updates.tovix.com" CACHE STRING "Front-end update host origin")
set(TOVIX_REALTIME_HOST "realtime.tovix.com" CACHE STRING "Real-time WebSocket host")
set(TOVIX_UPDATE_PUBKEY "RWRprFgU7TF9wGOBgmHlQe1l0bSpw2LuIr2CBcvarPBJedi5g4rpZ0pG"
  CACHE STRING "Minisign public key (base64) that verifies front-end bundles")

# Outside services: one record (tovix/outside_services.h) feeds the content
# security policy, the native allow-lists and the page. A release build uses
# these production values; test and demo builds point every one of them at
# the fake service (its origin + "/_outside/<name>").
set(TOVIX_CODE_HOST_API "api.github.com" CACHE STRING "")
set(TOVIX_GEOCODING_HOST "nominatim.openstreetmap.org" CACHE STRING "")
set(TOVIX_IP_GEOLOCATION_HOST "ipapi.co" CACHE STRING "")
set(TOVIX_TRANSLATION_HOST "translation.googleapis.com" CACHE STRING "")
set(TOVIX_GENERATIVE_LANGUAGE_HOST "generativelanguage.googleapis.com" CACHE STRING "")
set(TOVIX_AI_VENDOR_1_HOST "api.openai.com" CACHE STRING "")
set(TOVIX_AI_VENDOR_2_HOST "api.anthropic.com" CACHE STRING "")
set(TOVIX_MAP_TILE_HOST "tiles.openfreemap.org" CACHE STRING "")
set(TOVIX_GIF_HOST "giphy.com" CACHE STRING "")
set(TOVIX_MUSIC_IMAGE_HOST "is1-ssl.mzstatic.com" CACHE STRING "")
set(TOVIX_MUSIC_ACCOUNTS_ORIGIN "https://authorize.music.apple.com" CACHE STRING "")
set(TOVIX_MUSIC_API_ORIGIN "https://api.music.apple.com" CACHE STRING "")
# The service names the room of each call; this is the server those rooms
# live on. A placeholder until the deployment names it.
set(TOVIX_ROOM_SERVER_ORIGIN "wss://rooms.tovix.test" CACHE STRING "")
# The GIF service's seven hosts the media client may fetch from (API host,
# main media host, numbered media hosts 0-4), comma-separated. Placeholders
# until the real names are set.
set(TOVIX_GIF_SERVICE_HOSTS
  "api.gifs.test,media.gifs.test,media0.gifs.test,media1.gifs.test,media2.gifs.test,media3.gifs.test,media4.gifs.test"
  CACHE STRING "")
# The installation's key for the GIF service (32 letters and digits); empty
# leaves the GIF picker without results. Test and demo builds use the fake
# service's own key instead.
set(TOVIX_GIF_API_KEY "" CACHE STRING "")
# The installation's client credentials at the music service (32 hex digits
# each). The program exchanges them for short-lived tokens; the page never
# sees them. Empty leaves the music search without results.
set(TOVIX_MUSIC_CLIENT_ID "" CACHE STRING "")
set(TOVIX_MUSIC_CLIENT_SECRET "" CACHE STRING "")
# Outside pages the opener may show (access scopes); not services the
# program talks to.
set(TOVIX_MAPS_ORIGIN "https://www.google.com" CACHE STRING "")
set(TOVIX_IMAGE_SEARCH_ORIGIN "https://lens.google.com" CACHE STRING "")
set(TOVIX_SECOND_IMAGE_SEARCH_ORIGIN "https://yandex.com" CACHE STRING "")

# Push registration; empty values give the page no push settings.
set(TOVIX_FCM_PROJECT_ID "" CACHE STRING "")
set(TOVIX_FCM_APPLICATION_ID "" CACHE STRING "")
set(TOVIX_FCM_API_KEY "" CACHE STRING "")
set(TOVIX_FCM_SENDER_ID "" CACHE STRING "")

if(TOVIX_TEST_BUILD)
  # The fake update host signs its bundles with the committed test key; only
  # builds that talk to the fake trust it.
  file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../tests/fake-service/update-key/minisign.pub" _tovix_test_key_lines)
  list(GET _tovix_test_key_lines 1 _tovix_update_pubkey)
  set(_tovix_api_origin "${TOVIX_SERVICE_ORIGIN}")
  set(_tovix_media_origin "${TOVIX_SERVICE_ORIGIN}")
  set(_tovix_update_origin "${TOVIX_SERVICE_ORIGIN}")
  string(REGEX REPLACE "^https://" "" _tovix_realtime_host "${TOVIX_SERVICE_ORIGIN}")
else()
  set(_tovix_api_origin "${TOVIX_API_ORIGIN}")
  set(_tovix_media_origin "${TOVIX_MEDIA_ORIGIN}")
  set(_tovix_update_origin "${TOVIX_UPDATE_ORIGIN}")
  set(_tovix_realtime_host "${TOVIX_REALTIME_HOST}")
  set(_tovix_update_pubkey "${TOVIX_UPDATE_PUBKEY}")
endif()

if(TOVIX_TEST_BUILD)
  set(TOVIX_TEST_BUILD_BOOL true)
else()
  set(TOVIX_TEST_BUILD_BOOL false)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
  ${CMAKE_BINARY_DIR}/generated/tovix/build_settings.h @ONLY)
# The revision changes with every commit and the settings above seldom do:
# it has a generated source of its own, read afresh at every build (a new
# commit needs no new configure). The page build takes the same value from
# TOVIX_BUILD_COMMIT_FILE.
find_package(Git QUIET)
set(_tovix_commit_source ${CMAKE_BINARY_DIR}/generated/tovix/build_commit.cpp)
set(TOVIX_BUILD_COMMIT_FILE ${CMAKE_BINARY_DIR}/generated/tovix/build_commit.txt)
add_custom_target(tovix_build_commit
  COMMAND ${CMAKE_COMMAND}
    -DGIT=${GIT_EXECUTABLE}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DTEMPLATE=${CMAKE_CURRENT_LIST_DIR}/build_commit.cpp.in
    -DOUT_CPP=${_tovix_commit_source}
    -DOUT_TEXT=${TOVIX_BUILD_COMMIT_FILE}
    -P ${CMAKE_CURRENT_LIST_DIR}/write_build_commit.cmake
  BYPRODUCTS ${_tovix_commit_source} ${TOVIX_BUILD_COMMIT_FILE}
  COMMENT "Recording the source revision"
  VERBATIM)
configure_file(${CMAKE_CURRENT_LIST_DIR}/outside_services.h.in
  ${CMAKE_BINARY_DIR}/generated/tovix/outside_services.h @ONLY)
# Every layer may read the settings of the build.
add_library(tovix_build_settings STATIC ${_tovix_commit_source})
add_dependencies(tovix_build_settings tovix_build_commit)
target_include_directories(tovix_build_settings PUBLIC ${CMAKE_BINARY_DIR}/generated)
