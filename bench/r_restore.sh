#!/bin/bash
# The R restore script under the sandbox as the run-as account, offline
# against a local repository of ten source packages made here: a first
# restore of a bundle into an empty library and cache, then a second bundle
# with the same lock, which installs nothing. Prints both times and their
# ratio (at most 0.25 passes; the exit status says so). The restores run
# on BENCH_CPUS. HALYARD_RUN_AS the account (default nobody); see lib.sh for
# the cores and KEEP.
source "$(dirname "$0")/lib.sh"
warden=${HALYARD_CELLWARDEN:-$root/build/ext/cellwarden}
[ -x "$warden" ] || { echo "missing $warden (build the cellwarden target)" >&2; exit 1; }
user=${HALYARD_RUN_AS:-nobody}
group=$(id -gn "$user")
chmod 755 $work
mkdir -p $work/root/R $work/root/ext $work/repo/src/contrib $work/lib $work/cache
cp "$root"/share/R/stowaway_restore.R $work/root/R/
cp "$warden" $work/root/ext/cellwarden
chmod -R a+rX $work/root
version=$(/usr/bin/Rscript -e 'cat(as.character(getRversion()))')

lock="StowawayFormat: 1.4
StowawayVersion: 0.4.9.3
RVersion: $version
Repos: CRAN=file://$work/repo"
for i in $(seq 0 9); do
  src=$work/src/benchpkg$i
  mkdir -p $src/R
  printf 'Package: benchpkg%d\nVersion: 1.0\nTitle: Bench\nDescription: Bench.\nLicense: MIT\nAuthor: b\nMaintainer: b <b@example.org>\n' $i > $src/DESCRIPTION
  echo "exportPattern('.')" > $src/NAMESPACE
  for m in $(seq 0 19); do echo "f$m <- function(x) x + $m" > $src/R/f$m.R; done
  (cd $work/repo/src/contrib && /usr/bin/R CMD build --no-build-vignettes $src > /dev/null)
  lock="$lock

Package: benchpkg$i
Source: CRAN
Version: 1.0"
done
(cd $work/repo/src/contrib && /usr/bin/Rscript -e 'tools::write_PACKAGES(".", type = "source")' > /dev/null)
chmod -R a+rX $work/repo
chown "$user:$group" $work/lib $work/cache

# One bundle's restore; prints its wall time in seconds.
restore() {
  local bundle=$1
  mkdir -p $bundle/stowaway
  echo "$lock" > $bundle/stowaway/stowaway.lock
  chown -R "$user:$group" $bundle
  printf 'InstalledRVersion: %s\nRLibraryDir: %s\nStowawayCacheDir: %s\nRepositoryOverrides: \nPackageRepositoryResolution: lax\n' \
    "$version" $work/lib $work/cache > $work/input.dcf
  python3 - "$(cat $work/input.dcf)" > $bundle/profile.json <<'PY'
import json, sys
env = {"PATH": "/usr/bin:/bin", "HOME": "/tmp"}
print(json.dumps({"config": {"environment": env, "stdInput": sys.argv[1] + "\n"}}))
PY
  local start end
  start=$(date +%s.%N)
  "${pin[@]}" "$work/root/ext/cellwarden" -U "$user" -G "$group" -W $bundle -- /usr/bin/R --no-restore --no-save -s -f \
    "$work/root/R/stowaway_restore.R" < $bundle/profile.json > $bundle/out.txt 2>&1 ||
    { cat $bundle/out.txt >&2; exit 1; }
  end=$(date +%s.%N)
  python3 -c "print('%.3f' % ($end - $start))"
}

first=$(restore $work/a)
grep -q "10 installed now" $work/a/out.txt || { cat $work/a/out.txt >&2; echo "first restore did not install" >&2; exit 1; }
second=$(restore $work/b)
grep -q "0 installed now" $work/b/out.txt || { cat $work/b/out.txt >&2; echo "second restore installed again" >&2; exit 1; }
python3 - "$first" "$second" <<'PY'
import sys
first, second = float(sys.argv[1]), float(sys.argv[2])
ratio = second / first
print("first restore:  %.3f s" % first)
print("second restore: %.3f s" % second)
print("ratio:          %.3f (limit 0.25) %s" % (ratio, "ok" if ratio <= 0.25 else "TOO SLOW"))
sys.exit(0 if ratio <= 0.25 else 1)
PY
