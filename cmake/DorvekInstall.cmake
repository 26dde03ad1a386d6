# cmake --install: the program and the stand-in platform tools in bin/ (with
# the error-message file the program looks for next to itself), and the IDL
# files that clients compile against in share/dorvek/idl/.
set(DVK_INSTALLED_PROGRAMS dorvek ascagent ascctl tscserver dvkclient)
install(TARGETS ${DVK_INSTALLED_PROGRAMS} RUNTIME DESTINATION bin)
# Everything the install takes from the build (the programs and the generated
# reply interfaces), so that a build of this target alone, as the demo's, installs.
add_custom_target(dvkinstallable)
add_dependencies(dvkinstallable ${DVK_INSTALLED_PROGRAMS} dvkreplyidl_files)
install(FILES ${PROJECT_SOURCE_DIR}/platform/tef/dvkerror.emf DESTINATION bin)
file(GLOB DVK_INSTALLED_IDL CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/idl/*.idl)
install(FILES ${DVK_INSTALLED_IDL} DESTINATION share/dorvek/idl)

# The client kit: find_package(dorvek CONFIG) gives the IDL directory, the
# omniidl flags and dorvek_idl_stubs() (share/dorvek/cmake, beside the IDL).
include(CMakePackageConfigHelpers)
set(DVK_INSTALL_IDL_DIR share/dorvek/idl)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/dorvekConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/dorvekConfig.cmake
  INSTALL_DESTINATION share/dorvek/cmake PATH_VARS DVK_INSTALL_IDL_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/dorvekConfigVersion.cmake
  VERSION 1.0 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/package/dorvekConfig.cmake ${PROJECT_BINARY_DIR}/package/dorvekConfigVersion.cmake
        DESTINATION share/dorvek/cmake)
