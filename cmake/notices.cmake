# The open-source notices written beside the engine: who made the engine, the model and the
# libraries compiled into the daemon, and the licence texts as Debian ships them on the build
# machine (nothing is written here by hand beyond names). Produces NOTICES_INC, a C array.
function(wm_generate_notices out)
  set(intro "Wyvernmoat - open-source notices\n\n"
      "Inference engine: llama.cpp (https://github.com/ggml-org/llama.cpp), MIT License.\n"
      "Analysis model: Qwen3 (https://huggingface.co/Qwen), Apache License 2.0.\n"
      "Libraries compiled into the daemon: RE2 (BSD 3-Clause), utf8proc (MIT), JSON for Modern C++ "
      "(MIT), {fmt} (MIT), libcurl (curl license), OpenSSL 3 (Apache License 2.0).\n"
      "The copyright and licence texts follow, as the build system's Debian packages carry them.\n")
  string(JOIN "" intro ${intro})
  set(parts "")
  foreach(pair "RE2:/usr/share/doc/libre2-9/copyright" "utf8proc:/usr/share/doc/libutf8proc2/copyright"
          "JSON for Modern C++:/usr/share/doc/nlohmann-json3-dev/copyright" "{fmt}:/usr/share/doc/libfmt9/copyright"
          "libcurl:/usr/share/doc/libcurl4/copyright" "OpenSSL:/usr/share/doc/openssl/copyright"
          "Apache License 2.0:/usr/share/common-licenses/Apache-2.0"
          "BSD 3-Clause:/usr/share/common-licenses/BSD")
    string(FIND "${pair}" ":" colon)
    string(SUBSTRING "${pair}" 0 ${colon} name)
    math(EXPR start "${colon} + 1")
    string(SUBSTRING "${pair}" ${start} -1 path)
    if(EXISTS "${path}")
      file(READ "${path}" text)
      string(APPEND parts "\n==== ${name} (${path}) ====\n\n${text}")
    endif()
  endforeach()
  file(WRITE "${out}.txt" "${intro}${parts}")
  file(READ "${out}.txt" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(WRITE "${out}.tmp" "${bytes}\n")
  configure_file("${out}.tmp" "${out}" COPYONLY)
endfunction()
