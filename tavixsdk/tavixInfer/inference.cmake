# The inference engines: the ONNX Runtime binding (the library is loaded at
# run time, never linked), the engines, their factory and the NPU runtime's
# stand-in. A layer of its own, tavixsdk_infer, above the core.
tavix_add_package(inference
  LIBRARY tavixsdk_infer
  SOURCES
    detail/bufferPool.cpp
    detail/layout.cpp
    detail/ort.cpp
    inference.cpp
    rknn.cpp
  DEPS tavix_tavixInterface tavix_utils tavix_settings opencv_core
  PRIVATE_DEPS ${CMAKE_DL_LIBS})

# ONNX Runtime lies in the data tree, where the binding loads it by absolute
# path (PROJ_DIR()/lib/<arch>). Without it the kit still builds and runs;
# only the ONNX loaders fail, naming scripts/setup.sh.
if(EXISTS "${TAVIX_ORT_LIBRARY}")
  tavix_data_file("${TAVIX_ORT_LIBRARY}" "lib/${TAVIX_LIB_ARCH}/libonnxruntime.so.1")
else()
  message(WARNING "ONNX Runtime not found at ${TAVIX_ORT_LIBRARY}: run scripts/setup.sh")
endif()

# The reference networks: analytic, hand-set networks written as ONNX at
# build time and sealed into every sensor type's model stores, with
# MODEL_CARD.md beside them (PROJ_DIR()/tavixInterface/guiConfig). The
# builder is a build tool, not part of the kit; tests link it too.
add_library(tavix_reference_networks STATIC tools/referenceNetworks.cpp)
target_include_directories(tavix_reference_networks PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(tavix_reference_networks PUBLIC onnx onnx_proto PRIVATE opencv_core)
add_executable(tavix_make_reference_networks tools/make_reference_networks.cpp)
target_link_libraries(tavix_make_reference_networks PRIVATE
  tavix_reference_networks tavix_utils tavix_settings)

set(_sensor_types Orvo OrvoB Quillon Finger)
set(_model_sources "${PROJECT_SOURCE_DIR}/tavixsdk/orvo/config-src")
set(_store_dir "${TAVIX_DATA_DIR}/tavixInterface/guiConfig")
set(_stores "${_store_dir}/MODEL_CARD.md")
set(_store_sources)
foreach(type IN LISTS _sensor_types)
  string(TOLOWER "${type}" lower)
  list(APPEND _stores "${_store_dir}/${lower}.edb" "${_store_dir}/${lower}.8redb"
       "${_store_dir}/${lower}.redb")
  list(APPEND _store_sources "${_model_sources}/${type}.json")
endforeach()
add_custom_command(OUTPUT ${_stores}
  COMMAND ${CMAKE_COMMAND} -E make_directory "${_store_dir}"
  COMMAND ${CMAKE_COMMAND} -E env "TAVIX_ROOT=${TAVIX_DATA_DIR}"
          $<TARGET_FILE:tavix_make_reference_networks> "${_model_sources}" "${_store_dir}"
          ${_sensor_types}
  DEPENDS tavix_make_reference_networks ${_store_sources} "${TAVIX_DATA_DIR}/kit_settings.conf"
  COMMENT "Writing the reference networks into the model stores"
  VERBATIM)
add_custom_target(tavix_model_stores ALL DEPENDS ${_stores})
add_dependencies(tavix_model_stores tavix_data_kit_settings_conf)
install(FILES ${_stores} DESTINATION "share/tavixsdk/tavixInterface/guiConfig")
