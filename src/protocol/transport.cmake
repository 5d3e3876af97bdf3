# Transport: asynchronous sockets with their workers and time-outs, the
# address, route and port-pair helpers, the RTSP server over TCP.
target_sources(protocol PRIVATE
  aio_socket.cpp
  aio_timeout.cpp
  aio_transport.cpp
  aio_accept.cpp
  sockpair.cpp
  ip_route.cpp
  rtsp_server_listen.cpp
  rtsp_server_session.cpp
)
target_link_libraries(protocol PUBLIC core netutil Threads::Threads)
