# cmake -DPROGRAM=<tavix_layer_program> -DCORE=<libtavixsdk> -DINFER=<libtavixsdk_infer>
#       -DREADELF=<readelf> -DWORK=<dir> -DFORBIDDEN=<regex> -P check_layers.cmake
#
# The core loads the pub/sub and video layers from beside itself when a
# program first needs them, whether the program linked them or not (a
# program linked --as-needed that names nothing of a layer has no link to
# it). Run as built: a replay maps no layer and nothing FORBIDDEN; the video
# layer comes for a video file and for a picture written, the pub/sub layer for a remote sensor. Run
# on a core without the layers beside it (hard links in WORK, found first
# through LD_LIBRARY_PATH): the replay still works, and each request that
# needs a layer fails naming the file it looked for; a layer file that is no
# library is named with the loader's reason.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/loaded_names.cmake")

# mode(<name> <mode> [LIBS <dir>]): runs the program; `<name>_out` is what it
# printed, `<name>_mapped` the file names of what it mapped.
function(mode name mode)
  cmake_parse_arguments(ARG "" "LIBS" "" ${ARGN})
  set(env "")
  if(ARG_LIBS)
    set(env ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${ARG_LIBS}")
  endif()
  execute_process(COMMAND ${env} "${PROGRAM}" ${mode}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${mode} failed (${rc}):\n${out}\n${err}")
  endif()
  if(NOT out MATCHES "\nmapped: ([^\n]*)\n$")
    message(FATAL_ERROR "${PROGRAM} ${mode} printed no mapped libraries:\n${out}")
  endif()
  string(REPLACE " " ";" mapped "${CMAKE_MATCH_1}")
  set(${name}_out "${out}" PARENT_SCOPE)
  set(${name}_mapped "${mapped}" PARENT_SCOPE)
endfunction()

function(expect name regex)
  if(NOT "${${name}_out}" MATCHES "${regex}")
    message(FATAL_ERROR "${name}: no line matching '${regex}' in:\n${${name}_out}")
  endif()
endfunction()

function(expect_mapped name library)
  if(NOT "${library}" IN_LIST ${name}_mapped)
    message(FATAL_ERROR "${name}: ${library} was not mapped: ${${name}_mapped}")
  endif()
endfunction()

function(expect_none_mapped name regex)
  tavix_names_matching(found "${regex}" ${${name}_mapped})
  if(found)
    message(FATAL_ERROR "${name} mapped ${found}")
  endif()
endfunction()

# Linked --as-needed, the program has no link to the pub/sub layer it was
# given; it does reach the inference layer and the core.
execute_process(COMMAND "${READELF}" -d "${PROGRAM}" OUTPUT_VARIABLE dyn)
if(NOT dyn MATCHES "\\[libtavixsdk_infer\\.so\\.[0-9]+\\]" OR dyn MATCHES "libtavixsdk_relayon")
  message(FATAL_ERROR "${PROGRAM} should need the inference layer and not the pub/sub layer:\n${dyn}")
endif()

mode(replay replay)
expect(replay "(^|\n)depth [0-9]+x[0-9]+\n")
expect_mapped(replay libonnxruntime.so.1)
expect_none_mapped(replay "${FORBIDDEN}")

mode(video video)
expect(video "(^|\n)video frame read [0-9]+x[0-9]+\n")
expect_mapped(video libtavixsdk_video.so.1)
expect_none_mapped(video "^lib(avdevice|SDL2|ddsc|tavixsdk_relayon)")

mode(picture picture)
expect(picture "(^|\n)picture written\n")
expect_mapped(picture libtavixsdk_video.so.1)
expect_none_mapped(picture "^lib(avdevice|SDL2|ddsc|tavixsdk_relayon)")

# No host serves the sensor: the pub/sub layer's reader gets as far as
# asking the host's master to launch it.
mode(remote remote)
expect(remote "(^|\n)failed: Failed to launch sensor ORV9\n")
expect_mapped(remote libtavixsdk_relayon.so.1)
expect_none_mapped(remote "^libtavixsdk_video")

# The core alone: hard links, so the files are the ones just checked.
set(lib "${WORK}/lib")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${lib}")
foreach(file IN ITEMS "${CORE}" "${INFER}")
  execute_process(COMMAND "${READELF}" -d "${file}" OUTPUT_VARIABLE dyn)
  if(NOT dyn MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]+)\\]")
    message(FATAL_ERROR "${file} has no soname")
  endif()
  file(CREATE_LINK "${file}" "${lib}/${CMAKE_MATCH_1}" COPY_ON_ERROR)
endforeach()
file(GLOB_RECURSE soname LIST_DIRECTORIES false RELATIVE "${lib}" "${lib}/libtavixsdk.so.*")
string(REGEX REPLACE "^libtavixsdk\\.so\\." "" major "${soname}")
set(relayon "${lib}/libtavixsdk_relayon.so.${major}")
set(video "${lib}/libtavixsdk_video.so.${major}")
string(REGEX REPLACE "([][+.*()^$?\\|{}])" "\\\\\\1" relayon_pattern "${relayon}")
string(REGEX REPLACE "([][+.*()^$?\\|{}])" "\\\\\\1" video_pattern "${video}")

mode(bare_replay replay LIBS "${lib}")
expect(bare_replay "(^|\n)depth [0-9]+x[0-9]+\n")
mode(bare_remote remote LIBS "${lib}")
expect(bare_remote
  "(^|\n)failed: Cannot reach remote sensor ORV9 at 127\\.0\\.0\\.1: no pub/sub support \\(no ${relayon_pattern}\\)\n")
mode(bare_camera remote-camera LIBS "${lib}")
expect(bare_camera "(^|\n)relayon disabled\n")
expect(bare_camera
  "(^|\n)failed: The remote camera is not available: relayon disabled \\(no ${relayon_pattern}\\)\n")
mode(bare_video video LIBS "${lib}")
expect(bare_video
  "(^|\n)failed: The camera video back-end needs ${video_pattern}, which cannot be loaded: [^\n]*${video_pattern}: cannot open shared object file")
mode(bare_picture picture LIBS "${lib}")
expect(bare_picture
  "(^|\n)failed: The picture writer needs ${video_pattern}, which cannot be loaded: [^\n]*${video_pattern}: cannot open shared object file")
foreach(name bare_replay bare_remote bare_camera bare_video bare_picture)
  expect_none_mapped(${name} "^libtavixsdk_(video|relayon)")
endforeach()

file(WRITE "${relayon}" "not a library\n")
mode(broken_remote remote LIBS "${lib}")
expect(broken_remote
  "(^|\n)failed: Reaching remote sensor ORV9 needs ${relayon_pattern}, which cannot be loaded: [^\n]*${relayon_pattern}: ")
message(STATUS "replay maps: ${replay_mapped}")
