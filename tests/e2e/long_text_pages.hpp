#pragma once

// Pages whose texts are longer than the host should ever hold, for the
// system tests and the memory benchmark. Each shows green, then blue once it
// is done.

#include <cstddef>
#include <string>

namespace e2e {

// Sets three titles of the given size, 300 ms apart, then turns blue a second later.
inline std::string longTitlePage(size_t mebibytes) {
    return "<!DOCTYPE html><html><head><title>Long title</title></head><body style=\"margin: 0; background: #00c800\"><script>\n"
           "const long = 'y'.repeat(" + std::to_string(mebibytes) + " << 20);\n"
           "let n = 0;\n"
           "const next = () => {\n"
           "  if (n < 3) { document.title = long + n++; setTimeout(next, 300); }\n"
           "  else setTimeout(() => { document.body.style.background = '#0000e6'; }, 1000);\n"
           "};\n"
           "next();\n"
           "</script></body></html>";
}

// Pushes 49 history entries with addresses of 2 MB, goes back one (which
// makes the engine ask for the history), then turns blue 3 s later.
inline const char* const LongHistoryPage = R"HTML(<!DOCTYPE html><html><head><title>Long history</title></head>
<body style="margin: 0; background: #00c800"><script>
const long = 'a'.repeat(2e6);
let n = 0;
const push = () => {
  if (n < 49) { history.pushState(null, '', '/' + long + n++); setTimeout(push, 20); }
  else { history.back(); setTimeout(() => { document.body.style.background = '#0000e6'; }, 3000); }
};
push();
</script></body></html>)HTML";

}
