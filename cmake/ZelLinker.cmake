# Links with lld when it is installed (scripts/deps.sh installs it): GNU ld
# takes about five times as long for each of the many test binaries, and
# minutes for the static Windows ones, which is much of a build that ccache
# has otherwise served. ZEL_LLD=OFF keeps the toolchain's own linker;
# scripts/release.sh does, so that the release files stay the bytes that
# were checked to be reproducible.
option(ZEL_LLD "Link with lld when the compiler can use it" ON)
if(ZEL_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" ZEL_LINKER_LLD_WORKS)
  if(ZEL_LINKER_LLD_WORKS)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
