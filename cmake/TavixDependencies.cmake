# Every third-party library of the kit, found once at the top level so each
# package's CMakeLists only names targets (and the shared library, linked in
# tavixsdk/, sees the same imported targets).

find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc videoio imgcodecs)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(yaml-cpp 0.7 REQUIRED)
# libzip's CMake configuration needs zipcmp, zipmerge and ziptool installed.
find_package(libzip 1.7 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
# Recordings: the C API only (module mode; Debian's build is thread-safe).
find_package(HDF5 REQUIRED COMPONENTS C)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
# zlib's CRC-32 over large buffers (the force models' kept operators).
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
# The recordings' JPEG frames: libjpeg-turbo itself, the codec OpenCV's
# image I/O uses, without that library's own closure (GDAL, GDCM, OpenEXR,
# ...), so a replay loads no more than it reads.
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
# The video layer's (libtavixsdk_video) alone: the core never links FFmpeg.
# libavdevice (SDL, PulseAudio, X11 and GL behind it) is not linked at all:
# the camera's FFmpeg input loads it when it opens a device (its headers
# give the soname).
pkg_check_modules(FF REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
pkg_check_modules(AVDEVICE REQUIRED libavdevice)
find_package(CycloneDDS 0.10 REQUIRED)
# The option parser of the `relayon` console tool and of the kit's other
# programs (header-only; never in a public header).
find_package(CLI11 2.1 REQUIRED)
if(NOT WIN32)
  pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
  pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
endif()

# What users of the installed libraries need of them (TavixInstall.cmake).
tavix_export_dependency(tavixsdk FIND Threads)
tavix_export_dependency(tavixsdk FIND fmt PKGCONFIG fmt)
tavix_export_dependency(tavixsdk FIND OpenCV 4 COMPONENTS core imgproc PKGCONFIG opencv4)
# The force models' public headers use Eigen's sparse matrices.
tavix_export_dependency(tavixsdk FIND Eigen3 3.4 NO_MODULE PKGCONFIG eigen3)

# ONNX's protobuf classes and checker write the kit's reference networks at
# build time; its CMake files need Protobuf found first.
find_package(Protobuf REQUIRED)
find_package(ONNX REQUIRED)

if(TAVIX_WITH_QT)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets OpenGLWidgets Quick Charts Test)
  tavix_export_dependency(tavixsdk_qt FIND Qt6 6.4 COMPONENTS Core Gui Widgets OpenGLWidgets Quick
    Charts PKGCONFIG Qt6Core Qt6Gui Qt6Widgets Qt6OpenGLWidgets Qt6Quick Qt6Charts)
  tavix_export_dependency(tavixsdk_qt FIND Eigen3 3.4 NO_MODULE PKGCONFIG eigen3)
  # The GL loader of the toolkit (works with Qt's, GLFW's and EGL contexts).
  pkg_check_modules(EPOXY REQUIRED IMPORTED_TARGET epoxy)
  # Model files of the mesh layer (linked privately by the Qt layer).
  find_package(assimp 5 REQUIRED)
  # The text item's rasteriser (linked privately by the Qt layer).
  find_package(Freetype REQUIRED)
  # The robot item's URDF reader (linked privately by the Qt layer).
  find_package(pugixml REQUIRED)
  # The stand-alone scene window (linked privately by its own layer).
  find_package(glfw3 3.3 REQUIRED)
endif()

if(TAVIX_WITH_CUDA)
  include(CheckLanguage)
  check_language(CUDA)
  if(NOT CMAKE_CUDA_COMPILER)
    message(FATAL_ERROR "TAVIX_WITH_CUDA needs a CUDA toolkit (nvcc was not found)")
  endif()
  enable_language(CUDA)
  find_package(CUDAToolkit REQUIRED)
endif()

if(TAVIX_WITH_TORCH)
  # TorchConfig appends its flags to CMAKE_CXX_FLAGS for every target; keep
  # them to the LibTorch targets so the rest of the kit's objects (and their
  # ccache entries) do not change.
  set(_tavix_cxx_flags "${CMAKE_CXX_FLAGS}")
  find_package(Torch REQUIRED)
  set(CMAKE_CXX_FLAGS "${_tavix_cxx_flags}")
  separate_arguments(TAVIX_TORCH_CXX_FLAGS UNIX_COMMAND "${TORCH_CXX_FLAGS}")
  # The network builder's headers are LibTorch's API (its modules, tensors).
  tavix_export_dependency(tavixsdk_torch FIND Torch)
endif()
