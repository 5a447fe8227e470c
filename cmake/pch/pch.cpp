// The source of the precompiled-header targets (cmake/ZelPch.cmake).
