qf_library(socket_dialer SOURCES dialer.cc DEPS base jsonrpc2_v2)

qf_test(socket_dialer_test SOURCES dialer_test.cc DEPS socket_dialer)
