qf_library(socket_listener SOURCES listener.cc DEPS base)

qf_test(socket_listener_test SOURCES listener_test.cc DEPS socket_listener)
