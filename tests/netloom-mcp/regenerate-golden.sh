#!/usr/bin/env bash
# Rewrites golden/tools-list.json from the built catalogue; review the diff before committing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$here/build}"
cmake --build "$build" --target test_netloom_mcp
NETLOOM_REGENERATE_GOLDEN=1 "$build/tests/netloom-mcp/test_netloom_mcp" \
  --gtest_filter='ToolCatalogueTest.ToolsListMatchesGolden'
git -C "$here" diff --stat -- tests/netloom-mcp/golden/
