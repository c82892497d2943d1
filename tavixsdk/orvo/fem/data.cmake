# The force models' data, made at build time: the dome and wedge meshes with
# their stiffness and mass matrices, and the finger's initial gel depth. The
# generator checks what it made (structure, symmetry, rigid-body modes, patch
# and oedometer tests, a Cholesky factorisation, the mass) and writes nothing
# when a check fails, which fails the build.
add_library(tavix_fem_datagen STATIC tools/femDataGen.cpp)
target_link_libraries(tavix_fem_datagen PUBLIC tavix_utils Eigen3::Eigen PRIVATE fmt::fmt)
# The eliminated matrices must come out the same on every machine.
target_compile_options(tavix_fem_datagen PRIVATE -ffp-contract=off)

add_executable(tavix_make_fem_data tools/make_fem_data.cpp)
target_link_libraries(tavix_make_fem_data PRIVATE tavix_fem_datagen)

set(_fem_outputs
  "${TAVIX_DATA_DIR}/tavixInterface/guiConfig/m2-dome.npz"
  "${TAVIX_DATA_DIR}/tavixInterface/guiConfig/m2-wedge.npz"
  "${TAVIX_DATA_DIR}/orvo/assets/init_gel_depth.npy")
add_custom_command(OUTPUT ${_fem_outputs}
  COMMAND $<TARGET_FILE:tavix_make_fem_data> "${TAVIX_DATA_DIR}"
  DEPENDS tavix_make_fem_data
  COMMENT "Generating and checking the force models' data"
  VERBATIM)
add_custom_target(tavix_data_fem ALL DEPENDS ${_fem_outputs})
install(FILES
  "${TAVIX_DATA_DIR}/tavixInterface/guiConfig/m2-dome.npz"
  "${TAVIX_DATA_DIR}/tavixInterface/guiConfig/m2-wedge.npz"
  DESTINATION share/tavixsdk/tavixInterface/guiConfig)
install(FILES "${TAVIX_DATA_DIR}/orvo/assets/init_gel_depth.npy" DESTINATION share/tavixsdk/orvo/assets)
