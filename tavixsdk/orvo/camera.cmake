# Camera acquisition: the back-ends and their registry, the liveness probe
# with its helper program, the real camera with its grab thread, the sensor
# camera and the camera interface.

tavix_add_package(camera
  SOURCES
    cameraBackend.cpp
    cameraFactory.cpp
    cameraProbe.cpp
    detail/avInput.cpp
    realCamera.cpp
  DEPS tavix_orvo tavix_tavixInterface tavix_vistane_functions tavix_utils tavix_settings opencv_core
  PRIVATE_DEPS tavix_video PkgConfig::FF opencv_imgproc opencv_videoio fmt::fmt)

# The probe's helper program lies in the data tree, where the kit finds it
# by absolute path (PROJ_DIR()/lib/<arch>), in the build tree and installed.
add_executable(tavix_camera_probe tools/camera_probe.cpp)
target_link_libraries(tavix_camera_probe PRIVATE tavix_camera PkgConfig::FF)
set_target_properties(tavix_camera_probe PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${TAVIX_DATA_DIR}/lib/${TAVIX_LIB_ARCH}")
install(TARGETS tavix_camera_probe RUNTIME DESTINATION "share/tavixsdk/lib/${TAVIX_LIB_ARCH}")
