#!/bin/sh
# compare-maintscripts.sh PACKAGE.deb: the maintainer scripts that dpkg-buildpackage (debhelper)
# put in PACKAGE.deb must be those of make deb: debian/duskvale.SCRIPT with
# packaging/deb/SCRIPT.debhelper in place of its #DEBHELPER# line. Only the version of debhelper
# named in its comments may differ. Run from the top of the source tree (make deb-source does).
set -eu
deb=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -e "$deb" "$work/control"
status=0
for script in postinst prerm postrm; do
	sed -e "/^#DEBHELPER#\$/{r packaging/deb/$script.debhelper" -e 'd}' \
		"debian/duskvale.$script" >"$work/$script"
	if diff -u -I '^# Automatically added by dh_' "$work/$script" "$work/control/$script"; then
		echo "$script: as make deb builds it"
	else
		echo "$script: debhelper made another script than make deb's (above): update" \
			"packaging/deb/$script.debhelper" >&2
		status=1
	fi
done
exit $status
