box_unit_test(aio_socket_test SOURCES aio_socket_test.cpp LIBS protocol THREADED)
box_unit_test(aio_transport_test SOURCES aio_transport_test.cpp LIBS protocol THREADED)
box_unit_test(sockpair_test SOURCES sockpair_test.cpp LIBS protocol)
box_unit_test(ip_route_test SOURCES ip_route_test.cpp LIBS protocol)
