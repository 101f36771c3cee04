# Sourced by scripts/run-tests.sh: a private PulseAudio daemon for the sound tests.
#
# A null sink "meet" (48 kHz stereo) stands in for the speakers: what is played into it shows up
# on its monitor, which loopgrab records. "meet_mic" remaps that monitor as an ordinary source,
# so the in-process microphone capture (which never lists monitors) has a device with real sound.
# "u8_source" is an 8-bit source the microphone capture must refuse.
# Exports PULSE_SERVER; appends its stop command to the caller's `cleanup` array.
pulse_start() {
    if ! command -v pulseaudio >/dev/null; then
        echo "[test-services] pulseaudio not installed: sound tests will skip (fail under CI=true)" >&2
        return 0
    fi
    local dir
    dir=$(mktemp -d /tmp/qv-pulse-XXXXXX)
    chmod 700 "$dir"
    XDG_RUNTIME_DIR=$dir HOME=$dir pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
        --use-pid-file=no --disable-shm=yes --log-target=file:"$dir/pulse.log" \
        --load="module-native-protocol-unix auth-anonymous=1 socket=$dir/native" \
        --load="module-null-sink sink_name=meet rate=48000 channels=2" \
        --load="module-remap-source source_name=meet_mic master=meet.monitor" \
        --load="module-null-source source_name=u8_source format=u8 rate=8000 channels=1" \
        --load=module-always-sink &
    local pid=$!
    cleanup+=("kill $pid; wait $pid 2>/dev/null; rm -rf '$dir'")
    local i
    for i in $(seq 100); do
        [[ -S $dir/native ]] && PULSE_SERVER=unix:$dir/native pactl info >/dev/null 2>&1 && break
        sleep 0.05
    done
    if ! PULSE_SERVER=unix:$dir/native pactl info >/dev/null 2>&1; then
        echo "[test-services] pulseaudio did not start (see $dir/pulse.log): sound tests will skip (fail under CI=true)" >&2
        return 0
    fi
    export PULSE_SERVER=unix:$dir/native
    pactl set-default-sink meet
    pactl set-default-source meet_mic
    echo "[test-services] pulseaudio at $PULSE_SERVER" >&2
}
pulse_start
