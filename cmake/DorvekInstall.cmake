# cmake --install: the program and the stand-in platform tools in bin/ (with
# the error-message file the program looks for next to itself), and the IDL
# files that clients compile against in share/dorvek/idl/.
install(TARGETS dorvek ascagent ascctl tscserver dvkclient RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/platform/tef/dvkerror.emf DESTINATION bin)
file(GLOB DVK_INSTALLED_IDL CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/idl/*.idl)
install(FILES ${DVK_INSTALLED_IDL} DESTINATION share/dorvek/idl)
