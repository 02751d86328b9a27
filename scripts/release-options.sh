# The release build's options, sourced by package.sh and test.sh: the package is made from a build
# configured so, and the tests of the normal build run on the same programs. Debian's hardening
# flags, installed below /usr. dpkg-buildflags comes with dpkg-dev (setup.sh).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
release_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
    "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
    "-DCMAKE_SHARED_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)")
