/*
 * Defines the texts by which the host names its version, the engine it runs on and the licenses of
 * its components.
 */
#include "credits.hpp"

const char* const programVersion = "0.9.9.0";

std::string engineVersionText() {
#ifdef WANDELCROFT_CHROMIUM_VERSION
    // Adjacent string literals are joined at compile time, so the macro must expand to a quoted
    // string; a bare number would not compile.
    return "the Wandelcroft engine layer over Debian's Chromium " WANDELCROFT_CHROMIUM_VERSION;
#else
    return "the Wandelcroft engine layer over Chromium (version unknown)";
#endif
}

// This string is constructed during start-up, unlike the plain pointer programVersion, so
// initialisers of globals in other source files must not read it.
const std::string creditsText =
    "Wandelcroft: a browser host that shows the present-day web on old computers.\n"
    "Copyright (c) the Wandelcroft authors. Distributed under the terms of the\n"
    "license that accompanies this program.\n"
    "\n"
    "The browser engine layer drives Chromium, which is distributed under the\n"
    "BSD 3-Clause license together with many third-party components; see the\n"
    "page chrome://credits of the embedded browser for their notices.\n"
    "\n"
    "Pango, the text layout library, is distributed under the GNU Lesser General\n"
    "Public License, version 2 or later.\n"
    "\n"
    "FreeType, the font rendering library, is distributed under the FreeType\n"
    "License (FTL) or the GNU General Public License, version 2.\n"
    "\n"
    "Fontconfig, the font configuration library, is distributed under the MIT\n"
    "license.\n"
    "\n"
    "FriBidi, the text direction library, is distributed under the GNU Lesser\n"
    "General Public License, version 2.1 or later.\n"
    "\n"
    "The SHA3-256 implementation is a small Keccak permutation written for this\n"
    "program after the public FIPS 202 standard.\n";
