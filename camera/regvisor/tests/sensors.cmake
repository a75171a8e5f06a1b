# The Micron, mt9m131 and sony_its operation tables on the simulated bus.
cam_add_test(NAME sensor_sony_its_test SOURCES tests/sensor_sony_its_test.cpp LIBS regvisor_core
             ENV CAM_TIME_SCALE=0.01)
cam_add_test(NAME sensor_micron_test SOURCES tests/sensor_micron_test.cpp LIBS regvisor_core
             ENV CAM_TIME_SCALE=0.01)
add_dependencies(sensor_micron_test simbusctl)
cam_add_test(NAME sensor_mt9m131_test SOURCES tests/sensor_mt9m131_test.cpp LIBS regvisor_core
             ENV CAM_TIME_SCALE=0.01)
# Every SET and EPTZ command of every sensor with the extremes of int.
cam_add_test(NAME sensor_values_test SOURCES tests/sensor_values_test.cpp LIBS regvisor_core
             ENV CAM_TIME_SCALE=0.01)
