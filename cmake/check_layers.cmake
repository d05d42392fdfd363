# Fails when a source folder includes a folder above it. Run as
#   cmake -DSRC=<dir holding the component folders> -P check_layers.cmake
# The layers, lowest first; a folder may include its own layer and every folder listed under
# "below". telemetry and eval are peers: neither may include the other. The management server stands
# on core alone, and no folder of the daemon includes it.
cmake_minimum_required(VERSION 3.25)
if(NOT SRC)
  message(FATAL_ERROR "check_layers: SRC not set")
endif()
get_filename_component(SRC "${SRC}" ABSOLUTE)

set(below_core "")
set(below_discovery core)
set(below_protect core discovery)
set(below_telemetry core discovery protect)
set(below_eval core discovery protect)
set(below_cloud core discovery protect telemetry eval)
set(below_daemon core discovery protect telemetry eval cloud)
set(below_cli core discovery protect telemetry eval cloud daemon)
set(below_server core)
set(layers core discovery protect telemetry eval cloud daemon cli server)

set(bad "")
file(GLOB_RECURSE files RELATIVE "${SRC}" "${SRC}/*.h" "${SRC}/*.cc")
if(NOT files)
  message(FATAL_ERROR "check_layers: no sources below ${SRC}")
endif()
foreach(f IN LISTS files)
  string(REGEX MATCH "^[^/]+" folder "${f}")
  if(f STREQUAL "server_main.cc")  # the server's entry file
    set(allowed server ${below_server})
  elseif(folder STREQUAL f)  # a file beside the folders (main.cc) sits above the daemon's folders
    set(allowed cli ${below_cli})
  elseif(NOT folder IN_LIST layers)
    list(APPEND bad "${f}: folder ${folder} has no layer")
    continue()
  else()
    set(allowed ${folder} ${below_${folder}})
  endif()
  file(STRINGS "${SRC}/${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*" "\\1" target "${line}")
    if(target IN_LIST layers AND NOT target IN_LIST allowed)
      list(APPEND bad "${f} includes ${target}/, a folder above ${folder}")
    endif()
  endforeach()
endforeach()

if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "include direction broken (core <- discovery <- protect <- telemetry, eval <- cloud <- daemon <- cli; core <- server):\n  ${text}")
endif()
