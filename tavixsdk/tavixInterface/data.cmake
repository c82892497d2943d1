# The kit's encrypted data files, made at build time from the JSON sources
# with the kit's own envelope: the model files (model-file password) into
# orvo/config/<Model>, the default calibration files (calibration password)
# into tavixInterface/guiConfig/default_<model>. The tool reads the password
# from the kit settings of the data tree, so none appears here.
add_executable(tavix_encrypt_data tools/encrypt_data.cpp)
target_link_libraries(tavix_encrypt_data PRIVATE tavix_utils tavix_settings tavix_cli)

function(tavix_encrypted_data_file source setting dest)
  set(out "${TAVIX_DATA_DIR}/${dest}")
  cmake_path(GET out PARENT_PATH out_dir)
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${out_dir}"
    COMMAND ${TAVIX_TOOL_LAUNCHER} ${CMAKE_COMMAND} -E env "TAVIX_ROOT=${TAVIX_DATA_DIR}"
            $<TARGET_FILE:tavix_encrypt_data> ${setting} "${source}" "${out}"
    DEPENDS tavix_encrypt_data "${source}" "${TAVIX_DATA_DIR}/kit_settings.conf"
    COMMENT "Encrypting ${dest}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "${dest}" id)
  add_custom_target(tavix_data_${id} ALL DEPENDS "${out}")
  add_dependencies(tavix_data_${id} tavix_data_kit_settings_conf)
  cmake_path(GET dest PARENT_PATH dest_dir)
  install(FILES "${out}" DESTINATION "share/tavixsdk/${dest_dir}")
endfunction()

foreach(model Orvo OrvoB Quillon Finger)
  tavix_encrypted_data_file("${PROJECT_SOURCE_DIR}/tavixsdk/orvo/config-src/${model}.json"
    model_password "orvo/config/${model}")
endforeach()
tavix_encrypted_data_file("${CMAKE_CURRENT_SOURCE_DIR}/guiConfig-src/default_finger.json"
  calibration_password "tavixInterface/guiConfig/default_finger")
