# The credential store of the platform module talks to the Secret Service through libsecret.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(veltra_platform PRIVATE PkgConfig::LIBSECRET)
