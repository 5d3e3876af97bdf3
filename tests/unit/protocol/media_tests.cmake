# Tests of the protocol library's media sources.
# The demuxer tests compare ts_dump's output with ffprobe's.
if(TARGET ts_dump)
  box_unit_test(ts_demuxer_test JOIN SOURCES ts_demuxer_test.cpp LIBS protocol)
  target_compile_definitions(${BOX_TEST_TARGET} PRIVATE TS_DUMP="$<TARGET_FILE:ts_dump>")
  add_dependencies(${BOX_TEST_TARGET} ts_dump)
endif()
box_unit_test(rtp_payload_test JOIN SOURCES rtp_payload_test.cpp LIBS protocol)
box_unit_test(rtp_session_test JOIN SOURCES rtp_session_test.cpp LIBS protocol)
box_unit_test(rtp_formats_test JOIN SOURCES rtp_formats_test.cpp LIBS protocol)
