# Media sources of the protocol library: the MPEG-TS demuxer with its PES
# assembly and access-unit splitter; RTP packets, payload formats and the
# RTP/RTCP session.
target_sources(protocol PRIVATE
  mpeg_pes.cpp
  mpeg_h26x.cpp
  ts_demuxer.cpp
  ts_pmt.cpp
  ts_writer.cpp
  rtp_packet.cpp
  rtp_payload.cpp
  rtp_h264.cpp
  rtp_mpeg4_generic.cpp
  rtp_session.cpp
  rtp_member.cpp
  rtcp_report.cpp
  rtcp_input.cpp
)
