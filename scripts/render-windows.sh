#!/usr/bin/env bash
# Renders every window built so far to PNG files, under a virtual X server (Xvfb), for
# review by eye. Usage: bash scripts/render-windows.sh [OUTPUT_FOLDER]   (default: build/windows)
# Each window's Qt Test program saves one PNG per state into $ULVO_RENDER_DIR; to add a
# window, add its test program to the list below. Every window is rendered on a 1366 x 768
# screen with a 26-pixel task bar and on a 1920 x 1080 one, at the console's first size there,
# and maximised on the large screen: one sub-folder each.
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:-build/windows}"
window_tests=(
  test_updater_view   # ulvoUpdater
  test_console_view   # ulvoMui
  test_console_folders_view   # ulvoMui: folder list, exclusion editor, extension picker
  test_parametrage_view  # ulvoMui's connection settings screen
  test_restore_view   # ulvoMui's restore screens
  test_restore_dir_view  # ulvoMui's folder restore screen
  test_svcsetup_view  # svcsetup: at work, succeeded, failed
  test_qt_french_view  # ulvoMui's standard dialogs (Qt's own texts, in French)
)

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j6 --target "${window_tests[@]}"

mkdir -p "$out"
out="$(cd "$out" && pwd)"
# Screen, task bar height, maximised, sub-folder.
screens=("1366x768 26 0 1366x768" "1920x1080 26 0 1920x1080" "1920x1080 26 1 1920x1080-max")
for s in "${screens[@]}"; do
  read -r size taskbar maximised folder <<<"$s"
  mkdir -p "$out/$folder"
  for t in "${window_tests[@]}"; do
    ULVO_RENDER_DIR="$out/$folder" ULVO_RENDER_SCREEN="$size" ULVO_RENDER_TASKBAR="$taskbar" \
      ULVO_RENDER_MAXIMISED="$maximised" QT_QPA_PLATFORM=xcb \
      xvfb-run -a -s "-screen 0 ${size}x24" "build/default/tests/$t" -silent
  done
done
ls -1 "$out"/*/*.png
