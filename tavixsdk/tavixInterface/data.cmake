# The kit's encrypted data files, made at build time from the JSON sources
# with the kit's own envelope: the model files (model-file password) into
# orvo/config/<Model>, the default calibration files (calibration password)
# into tavixInterface/guiConfig/default_<model>. The tool reads the password
# from the kit settings of the data tree, so none appears here.
add_executable(tavix_encrypt_data tools/encrypt_data.cpp)
target_link_libraries(tavix_encrypt_data PRIVATE tavix_utils tavix_settings)

function(tavix_encrypted_data_file source setting dest)
  set(out "${TAVIX_DATA_DIR}/${dest}")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${TAVIX_DATA_DIR}/${dest}/.."
    COMMAND tavix_encrypt_data ${setting} "${source}" "${out}"
    DEPENDS tavix_encrypt_data "${source}" "${TAVIX_DATA_DIR}/kit_settings.conf"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "${dest}" id)
  add_custom_target(tavix_data_${id} ALL DEPENDS "${out}")
  cmake_path(GET dest PARENT_PATH dest_dir)
  install(FILES "${out}" DESTINATION "share/tavixsdk/${dest_dir}")
endfunction()

foreach(model Orvo OrvoB Quillon Finger)
  tavix_encrypted_data_file("${PROJECT_SOURCE_DIR}/tavixsdk/orvo/config-src/${model}.json"
    model_password "orvo/config/${model}")
endforeach()
tavix_encrypted_data_file("${CMAKE_CURRENT_SOURCE_DIR}/guiConfig-src/default_finger.json"
  calibration_password "tavixInterface/guiConfig/default_finger")
