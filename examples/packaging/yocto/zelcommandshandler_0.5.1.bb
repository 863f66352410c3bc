# An example BitBake recipe for the plug-in, built against the image's own
# libraries (the device's utility and commands libraries, jansson, fmt).
# Copy it to your layer and set SRC_URI, SRCREV and DEPENDS to your names.
# The file name gives the version (PV), which is the release's.
#
# fmt's recipe is in meta-oe (meta-openembedded): the layer that holds this
# recipe must depend on it, in its conf/layer.conf:
#   LAYERDEPENDS_yourlayer = "core openembedded-layer"
# jansson is in openembedded-core.
#
# Placeholders a layer does not accept as they are: SRC_URI and SRCREV (your
# repository and commit), LICENSE = "CLOSED" (name your license, and set
# LIC_FILES_CHKSUM to the file that holds it), and the vendor-* recipes.
SUMMARY = "Command-handler plug-in for the device's cloud agent"
LICENSE = "CLOSED"

SRC_URI = "git://git.example.com/zelcommandshandler.git;protocol=https;branch=main"
SRCREV = "0000000000000000000000000000000000000000"
S = "${WORKDIR}/git"

# The vendor's recipes that provide libzelutils.so.1 and libcommands.so.1 with
# their headers, and the agent that loads the plug-in at run time. The
# libraries in NEEDED become run-time dependencies by themselves (shlibs);
# the agent is named, as nothing links it.
DEPENDS = "jansson fmt vendor-zelutils vendor-commands"
RDEPENDS:${PN} = "vendor-cloud-agent"

# pkgconfig: the build finds jansson through pkg-config.
inherit cmake pkgconfig

# cmake.bbclass gives the toolchain, CMAKE_SYSROOT, the prefix (/usr) and
# CMAKE_INSTALL_LIBDIR. The plug-in installs to ${libdir}/${BPN}/, which the
# default FILES:${PN} takes (${libdir}/${BPN}/*): no -dev package, no
# dev-so override. An empty CMAKE_INSTALL_RPATH gives a library without
# RUNPATH: the agent has loaded every library it needs before dlopen.
# ZEL_FILE_PREFIX_MAP=OFF: the build's DEBUG_PREFIX_MAP maps the paths in the
# debug information, so that the -dbg and -src packages find the sources.
# ZEL_COMMIT: the build's git checkout names it too; given here, so that a
# build from an archive mirror names it as well.
EXTRA_OECMAKE = "\
    -DZEL_PLATFORM=sdk \
    -DCMAKE_INSTALL_RPATH= \
    -DZEL_FILE_PREFIX_MAP=OFF \
    -DZEL_COMMIT=${SRCREV} \
"

# The cloud agent's plug-in folder, if yours is another:
# EXTRA_OECMAKE += "-DZEL_PLUGIN_INSTALL_DIR=${libdir}/cloud-agent/plugins"
# FILES:${PN} += "${libdir}/cloud-agent/plugins/libzelcommandshandler.so"

# cmake --install of the plug-in's component only: the interface headers
# and stand-ins are not the image's.
do_install() {
    DESTDIR='${D}' cmake --install '${B}' --component plugin
}
