# Tests of the protocol library's media sources.
# The demuxer tests compare ts_dump's output with ffprobe's.
if(TARGET ts_dump)
  box_unit_test(ts_demuxer_test SOURCES ts_demuxer_test.cpp LIBS protocol)
  target_compile_definitions(ts_demuxer_test PRIVATE TS_DUMP="$<TARGET_FILE:ts_dump>")
  add_dependencies(ts_demuxer_test ts_dump)
endif()
box_unit_test(rtp_payload_test SOURCES rtp_payload_test.cpp LIBS protocol)
box_unit_test(rtp_session_test SOURCES rtp_session_test.cpp LIBS protocol)
box_unit_test(rtp_formats_test SOURCES rtp_formats_test.cpp LIBS protocol)
