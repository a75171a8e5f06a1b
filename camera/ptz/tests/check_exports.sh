#!/bin/sh
# Each plug-in exports exactly the operations its protocol offers, nothing of
# its internals; SLEEP comes from camutil, which every plug-in needs.
# usage: check_exports.sh NM LIBDIR
set -u
nm=$1
libdir=$2
common="ccm_autoiris ccm_autopan ccm_firmware_upgrade ccm_focus ccm_home_position ccm_init
ccm_motion ccm_osdcontrol ccm_power ccm_preset ccm_query_info ccm_query_protocol
ccm_query_status ccm_recall ccm_zoom"
status=0
check() {
    lib=$libdir/libptz_$1.so
    shift
    want=$(printf '%s\n' $common "$@" | sort)
    got=$("$nm" -D --defined-only "$lib" | awk '{print $NF}' | sort)
    if [ "$want" != "$got" ]; then
        echo "FAIL $lib exports differ:"
        printf '%s\n' "$want" > /tmp/ptz_want.$$
        printf '%s\n' "$got" | diff /tmp/ptz_want.$$ - | sed 's/^/  /'
        rm -f /tmp/ptz_want.$$
        status=1
    fi
    if ! readelf -d "$lib" | grep -q 'NEEDED.*libcamutil'; then
        echo "FAIL $lib does not load camutil (SLEEP)"
        status=1
    fi
    if "$nm" -D --defined-only "$lib" | grep -qw SLEEP; then
        echo "FAIL $lib defines its own SLEEP"
        status=1
    fi
}
check elm
check oak ccm_pattern ccm_vectorscan
check ash
check fir current_dir
[ $status -eq 0 ] && echo "exports as expected"
exit $status
