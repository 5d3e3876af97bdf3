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
  rtp_h265.cpp
  rtp_latm.cpp
  rtp_common.cpp
  rtp_vpx.cpp
  rtp_av1.cpp
  rtp_mpeg1or2es.cpp
  rtp_ts.cpp
  rtp_session.cpp
  rtp_member.cpp
  rtcp_report.cpp
  rtcp_input.cpp
)
