#!/bin/sh
# Each plug-in exports exactly the operations its protocol offers and its own
# SLEEP, nothing of its internals, and needs no library of ours at load time
# (none of the libraries it names is one built here).
# usage: check_exports.sh NM LIBDIR
set -u
nm=$1
libdir=$2
common="SLEEP ccm_autoiris ccm_autopan ccm_firmware_upgrade ccm_focus ccm_home_position ccm_init
ccm_motion ccm_osdcontrol ccm_power ccm_preset ccm_query_info ccm_query_protocol
ccm_query_status ccm_recall ccm_zoom"
status=0
check() {
    name=$1
    shift
    check_exact "$name" $common "$@"
}
check_exact() {
    lib=$libdir/libptz_$1.so
    shift
    want=$(printf '%s\n' "$@" | sort)
    got=$("$nm" -D --defined-only "$lib" | awk '{print $NF}' | sort)
    if [ "$want" != "$got" ]; then
        echo "FAIL $lib exports differ:"
        printf '%s\n' "$want" > /tmp/ptz_want.$$
        printf '%s\n' "$got" | diff /tmp/ptz_want.$$ - | sed 's/^/  /'
        rm -f /tmp/ptz_want.$$
        status=1
    fi
    for needed in $(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        if [ -e "$libdir/$needed" ]; then
            echo "FAIL $lib needs $needed, a library of ours"
            status=1
        fi
    done
    if readelf -d "$lib" | grep -qE '\((RUNPATH|RPATH)\)'; then
        echo "FAIL $lib carries a library search path"
        status=1
    fi
}
check elm
check oak ccm_pattern ccm_vectorscan
check ash
check fir current_dir
check_exact bay SLEEP ccm_init ccm_query_protocol ccm_query_info ccm_power ccm_home_position \
    ccm_motion ccm_preset ccm_recall ccm_autopan ccm_firmware_upgrade ccm_query_status \
    ccm_get_axis_angle ccm_go_axis_angle ccm_go_relative_xy my_ccm_read my_ccm_write \
    total_x total_y total_zoom total_focus total_iris
check_exact yew SLEEP ccm_init ccm_uninit ccm_query_protocol ccm_query_info ccm_power \
    ccm_home_position ccm_motion ccm_preset ccm_recall ccm_autopan ccm_zoom ccm_focus \
    ccm_autoiris ccm_osdcontrol ccm_firmware_upgrade ccm_query_status ccm_get_axis_angle \
    ccm_go_axis_angle ccm_go_relative_xy ccm_icr ccm_reverse my_ccm_read my_ccm_write \
    setup_zoom_serial init_zoom_module_serial init_zoom_module uninit_zoom_module \
    update_zoom_pos zoom_factor cgi2ccm_autopan_speed_convert update_autofocus \
    total_x total_y total_zoom total_focus total_iris zoom_speed autofocus need_update_zoom \
    current_zoom current_focus current_iris current_y current_z
[ $status -eq 0 ] && echo "exports as expected"
exit $status
