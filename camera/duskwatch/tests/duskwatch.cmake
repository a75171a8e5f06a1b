# duskwatch: its controllers as tables, and the program in a private root.
cam_add_test(NAME duskwatch_process_test SOURCES tests/duskwatch_process_test.cpp LIBS duskwatch_core)
cam_add_test(NAME duskwatch_daynight_test SOURCES tests/duskwatch_daynight_test.cpp LIBS duskwatch_core)
cam_add_test(NAME duskwatch_iris_test SOURCES tests/duskwatch_iris_test.cpp LIBS duskwatch_core)
cam_add_test(NAME duskwatch_test SOURCES tests/duskwatch_test.cpp LIBS duskwatch_core LABELS e2e)
add_dependencies(duskwatch_test duskwatch lumfeed)
# Forty initialisations start 160 processes: on a busy machine under the
# sanitizers that takes minutes, and the bounds only guard against a hang.
cam_add_test(NAME duskwatch_regvisor_test SOURCES tests/duskwatch_regvisor_test.cpp
             LIBS duskwatch_core devsim LABELS e2e TIMEOUT 900)
add_dependencies(duskwatch_regvisor_test duskwatch regvisor)
cam_add_test(NAME duskwatch_calib_test SOURCES tests/duskwatch_calib_test.cpp LIBS duskwatch_core)
cam_add_test(NAME duskwatch_adjust_test SOURCES tests/duskwatch_adjust_test.cpp
             LIBS duskwatch_core devsim LABELS e2e TIMEOUT 900)
add_dependencies(duskwatch_adjust_test duskwatch regvisor lenssim)
