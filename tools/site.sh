#!/usr/bin/env bash
# Builds the pkgdown site and checks it in a headless browser.
#
# Installs what it needs (tools/install-deps.sh site: the test suite's
# packages, pkgdown and pandoc; Debian's chromium), builds and installs the
# package from this tree (into $DORVEMAT_LIB when set, else a
# temporary library), builds the site into $DORVEMAT_SITE (default: docs/
# in this tree, which git and R CMD build ignore), then
#   - fails when a page is missing: the home page, the reference index, the
#     index of articles and every vignette, the news, and every page the
#     reference index links to;
#   - fails when a figure of a vignette or of an example is missing, or
#     when a vignette shows fewer figures than its code draws plots;
#   - fails when the reference index lists a topic of the low-level interface
#     before one of the user's topics;
#   - fails when the output of an example or of a vignette shows an R error;
#   - opens each of those pages in chromium and fails when one does not
#     render (no page title or no main content);
#   - saves a screenshot of the home page, the reference index and the
#     vignette in a temporary directory, whose path it prints at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
site=${DORVEMAT_SITE:-$root/docs}

bash tools/install-deps.sh site
command -v chromium >/dev/null 2>&1 || bash tools/apt-install.sh chromium fonts-dejavu-core
command -v chromium >/dev/null 2>&1 || { echo "site: chromium is missing and cannot be installed (needs apt-get as root)"; exit 1; }

# The site documents the package as installed from this tree.
lib=${DORVEMAT_LIB:-$(mktemp -d)}
export DORVEMAT_LIB=$lib
source tools/install-package.sh
install_package || { echo "site: the package does not install"; exit 1; }
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"

rm -rf "$site"
# pkgdown.internet = FALSE: the home page's sidebar would otherwise ask CRAN
# and Bioconductor whether they host the package, which needs the network.
Rscript -e 'options(pkgdown.internet = FALSE)
            pkgdown::build_site(".", install = FALSE, new_process = FALSE, preview = FALSE,
                                override = list(destination = commandArgs(TRUE)[1]))' "$site"

status=0
fail() { echo "site: $*"; status=1; }

pages=(index.html reference/index.html articles/index.html news/index.html)
# Every vignette is an article.
for rmd in vignettes/*.Rmd; do
    pages+=("articles/$(basename "$rmd" .Rmd).html")
done
# Every topic the reference index links to.
while IFS= read -r page; do
    pages+=("reference/$page")
done < <(grep -o 'href="[^"#:]*\.html' "$site/reference/index.html" | sed 's/^href="//' | grep -v / | sort -u)
for page in "${pages[@]}"; do
    [ -s "$site/$page" ] || fail "missing page $page"
done

# The figures of the vignette and of the examples.
for page in "$site"/articles/*.html "$site"/reference/*.html; do
    dir=$(dirname "$page")
    while IFS= read -r img; do
        [ -s "$dir/$img" ] || fail "${page#"$site"/} shows a missing image $img"
    done < <(grep -o '<img src="[^"]*"' "$page" | sed 's/^<img src="//; s/"$//' | grep -v -E '^(data:|https?:|$)' || true)
done

# The plots of each vignette: one figure at least for each line of its code
# that draws one, each a PNG file.
for rmd in vignettes/*.Rmd; do
    name=$(basename "$rmd" .Rmd)
    drawn=$(grep -c -E '^ *(plot|autoplot|ggplot)\(' "$rmd" || true)
    shown=0
    while IFS= read -r img; do
        shown=$((shown + 1))
        [ "$(head -c 4 "$site/articles/$img" 2>/dev/null | tail -c 3)" = PNG ] ||
            fail "the figure $img of vignette $name is not a PNG image"
    done < <(grep -o '<img src="[^"]*"' "$site/articles/$name.html" 2>/dev/null | sed 's/^<img src="//; s/"$//' |
             grep -v -E '^(data:|https?:|$)' || true)
    [ "$shown" -ge "$drawn" ] || fail "vignette $name shows $shown figures for $drawn plots"
done

# The reference index lists the user's topics first: no topic of the
# low-level interface (those of concept "low-level interface") comes before
# selective_lasso or before any other topic.
low=$(grep -l 'concept{low-level interface}' man/*.Rd | sed 's|^man/||; s|\.Rd$||' | tr '\n' ' ')
late=$(grep -o 'href="[^"#:/]*\.html"' "$site/reference/index.html" | sed 's/^href="//; s/\.html"$//' |
       awk -v low="$low" 'BEGIN { n = split(low, a, " "); for (i = 1; i <= n; i++) L[a[i]] = 1 }
                          !seen[$0]++ { if ($0 in L) after = 1; else if (after) print }')
grep -q 'href="selective_lasso.html"' "$site/reference/index.html" ||
    fail "the reference index does not list selective_lasso"
for topic in $late; do
    fail "the reference index lists $topic after the low-level interface"
done

# An R error in the output of an example or of the vignette.
errors=$(grep -l -E '## Error|#> Error|Error in |Error: ' "$site"/reference/*.html "$site"/articles/*.html || true)
for page in $errors; do
    fail "R error in ${page#"$site"/}:"
    grep -m 3 -o -E '(## Error|#> Error|Error in |Error: ).{0,120}' "$page" | sed 's/^/    /'
done

# Every page above loads in chromium.
shots=$(mktemp -d)
browser=(chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1280,1800)
for page in "${pages[@]}"; do
    [ -s "$site/$page" ] || continue
    dom=$("${browser[@]}" --virtual-time-budget=5000 --dump-dom "file://$site/$page" 2>/dev/null || true)
    grep -q '<title>[^<]' <<<"$dom" || fail "$page did not render in chromium (no title)"
    grep -q '<main' <<<"$dom" || fail "$page did not render in chromium (no main content)"
done
for spec in home:index.html reference:reference/index.html vignette:articles/dorvemat.html; do
    name=${spec%%:*}
    page=$site/${spec#*:}
    [ -s "$page" ] || continue
    "${browser[@]}" --screenshot="$shots/$name.png" "file://$page" >/dev/null 2>&1 || true
    [ -s "$shots/$name.png" ] || fail "no screenshot of the $name page"
done

echo "site: built in $site"
echo "site: screenshots in $shots"
if [ "$status" != 0 ]; then
    echo "site: FAILED"
    exit 1
fi
echo "site: every page is there and renders in chromium, the vignette's plots show, the user's topics come first, no R error in the output"
