#!/usr/bin/env bash
# Starts, on this machine only, the services the tests use: an X server, a session D-Bus,
# the system D-Bus with avahi-daemon, and PulseAudio with a null sink. Prints the
# environment to export. Safe to run twice: what already answers is left alone.
set -uo pipefail

state=${HALVORN_SERVICES_DIR:-/tmp/halvorn-services}
mkdir -p "$state"
export DISPLAY=${DISPLAY:-:99}

log() { echo "start-services: $*" >&2; }

# X server with the extensions capture and input need.
if ! xdpyinfo -display "$DISPLAY" >/dev/null 2>&1; then
  Xvfb "$DISPLAY" -screen 0 1920x1080x24 -noreset +extension RANDR +extension DAMAGE \
    +extension XFIXES +extension XTEST >"$state/xvfb.log" 2>&1 &
  for _ in $(seq 50); do xdpyinfo -display "$DISPLAY" >/dev/null 2>&1 && break; sleep 0.1; done
fi
xdpyinfo -display "$DISPLAY" >/dev/null 2>&1 || log "the X server did not start (see $state/xvfb.log)"

# Multicast DNS needs an interface with multicast; a machine with only loopback has none.
if [ "$(id -u)" -eq 0 ]; then
  ip link set lo up 2>/dev/null || true
  ip link set lo multicast on 2>/dev/null || true
fi

# System bus and Avahi. A socket or pid file left by a daemon that was killed does not mean
# one runs: ask the bus itself.
system_bus_answers() {
  dbus-send --system --dest=org.freedesktop.DBus --type=method_call --print-reply \
    /org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1
}
if ! system_bus_answers; then
  mkdir -p /run/dbus
  rm -f /run/dbus/pid /run/dbus/system_bus_socket
  dbus-daemon --system --fork 2>>"$state/dbus.log" || log "the system D-Bus did not start"
  for _ in $(seq 50); do system_bus_answers && break; sleep 0.1; done
fi

# The daemon's server state over D-Bus: 2 once its host name is established and it takes
# registrations (1 while it still probes).
avahi_server_state() {
  dbus-send --system --dest=org.freedesktop.Avahi --type=method_call --print-reply / \
    org.freedesktop.Avahi.Server.GetState 2>/dev/null | awk '/int32/ {print $2}'
}
if [ -z "$(avahi_server_state)" ]; then
  # Not on this bus: a daemon still running was attached to a bus that is gone.
  avahi-daemon --check 2>/dev/null && avahi-daemon --kill 2>/dev/null
  for _ in $(seq 50); do avahi-daemon --check 2>/dev/null || break; sleep 0.1; done
  rm -f /run/avahi-daemon/pid
  # In the foreground (detached), so that its log reaches a file.
  setsid -f avahi-daemon --no-drop-root --no-chroot --no-rlimits </dev/null >>"$state/avahi.log" 2>&1 ||
    log "avahi-daemon did not start (see $state/avahi.log)"
fi
avahi_ready=
for _ in $(seq 200); do
  [ "$(avahi_server_state)" = 2 ] && avahi_ready=yes && break
  sleep 0.1
done
if [ -z "$avahi_ready" ]; then
  log "avahi-daemon is not ready for registrations (server state '$(avahi_server_state)'); its log:"
  tail -n 20 "$state/avahi.log" >&2 2>/dev/null
fi

# Session bus for the desktop services.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || ! dbus-send --session --dest=org.freedesktop.DBus \
    --type=method_call --print-reply /org/freedesktop/DBus org.freedesktop.DBus.ListNames >/dev/null 2>&1; then
  if [ -f "$state/session-bus" ] && DBUS_SESSION_BUS_ADDRESS=$(cat "$state/session-bus") dbus-send --session \
      --dest=org.freedesktop.DBus --type=method_call --print-reply /org/freedesktop/DBus \
      org.freedesktop.DBus.ListNames >/dev/null 2>&1; then
    DBUS_SESSION_BUS_ADDRESS=$(cat "$state/session-bus")
  else
    DBUS_SESSION_BUS_ADDRESS=$(dbus-daemon --session --fork --print-address=1 | head -n 1)
    echo "$DBUS_SESSION_BUS_ADDRESS" >"$state/session-bus"
  fi
fi
export DBUS_SESSION_BUS_ADDRESS

# PulseAudio with a null sink whose monitor the audio capture records.
export PULSE_RUNTIME_PATH="$state/pulse"
mkdir -p "$PULSE_RUNTIME_PATH"
if ! pactl info >/dev/null 2>&1; then
  pulseaudio --daemonize=yes --exit-idle-time=-1 --system=false --disallow-exit -n \
    --load="module-native-protocol-unix" --load="module-null-sink sink_name=halvorn_null" \
    --load="module-always-sink" >"$state/pulse.log" 2>&1 || log "PulseAudio did not start"
  for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
fi
pactl set-default-sink halvorn_null >/dev/null 2>&1 || true

echo "export DISPLAY=$DISPLAY"
echo "export DBUS_SESSION_BUS_ADDRESS='$DBUS_SESSION_BUS_ADDRESS'"
echo "export PULSE_RUNTIME_PATH=$PULSE_RUNTIME_PATH"
