# Read by deps.sh's llama.cpp configure (CMAKE_PROJECT_INCLUDE), right after its project().
# The layers that run once per request or at start-up (argument parsing, chat templates and
# parsers, the HTTP server, the image encoder we never feed) are most of the set-up's compile
# time and gain nothing from -O3; at -O1 they compile about 40 % faster. Per-token work stays
# in ggml and libllama, which keep the Release flags.
function(_qv_request_side_at_o1)
  foreach(t llama-common mtmd server-context llama-server-impl llama-server)
    if(TARGET ${t})
      set_property(TARGET ${t} APPEND PROPERTY COMPILE_OPTIONS -O1)
    else()
      message(WARNING "llama-build-options: no target ${t}; it keeps the Release flags")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _qv_request_side_at_o1)
