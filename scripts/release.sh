#!/usr/bin/env bash
# Makes the application folder "Pindrel Recorder" and its signed release archive.
#
#   scripts/release.sh --version 1.2.0 --key signing-key.pem [--short-version 1.2]
#                      [--out dist] [--base-url https://downloads.example/linux]
#                      [--notes notes.html] [--executable path/to/pindrel-recorder]
#   scripts/release.sh --new-key signing-key.pem
#
# The key is an Ed25519 private key in PEM form (--new-key makes one). Unless --executable names
# a program already built with the matching key, the program is built in build-release with the
# key's public half built in (PINDREL_UPDATE_PUBLIC_KEY). Written to the output folder:
#   Pindrel Recorder/                       the application folder
#   pindrel-recorder-VERSION-linux-ARCH.tar.gz   its archive
#   pindrel-recorder-VERSION-linux-ARCH.tar.gz.sig   the archive's Ed25519 signature (base64)
#   appcast.xml                             a feed with this release as its one item
# The last line printed is "public key: " and the key's public half.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

die() { echo "release: $*" >&2; exit 1; }

public_key_of() {
  openssl pkey -in "$1" -pubout -outform DER 2>/dev/null | tail -c 32 | base64 -w0
}

# Text for XML: the five special characters as entities.
xml_escape() {
  local text=$1
  text=${text//&/&amp;}
  text=${text//</&lt;}
  text=${text//>/&gt;}
  text=${text//\"/&quot;}
  text=${text//\'/&apos;}
  printf '%s' "$text"
}

version="" short_version="" key="" out="$ROOT/dist" base_url="" notes="" executable=""
while [ $# -gt 0 ]; do
  case $1 in
    --version) version=${2:?}; shift 2 ;;
    --short-version) short_version=${2:?}; shift 2 ;;
    --key) key=${2:?}; shift 2 ;;
    --out) out=${2:?}; shift 2 ;;
    --base-url) base_url=${2:?}; shift 2 ;;
    --notes) notes=${2:?}; shift 2 ;;
    --executable) executable=${2:?}; shift 2 ;;
    --new-key)
      new=${2:?}
      [ -e "$new" ] && die "$new already exists"
      (umask 077; openssl genpkey -algorithm ed25519 -out "$new")
      echo "public key: $(public_key_of "$new")"
      exit 0 ;;
    *) die "unknown argument: $1" ;;
  esac
done
[ -n "$version" ] || die "--version is required"
[ -n "$key" ] || die "--key is required"
[ -r "$key" ] || die "cannot read the key $key"
[[ $version =~ ^[0-9A-Za-z.+_-]+$ ]] || die "a version has only letters, digits and . + _ -"
short_version=${short_version:-$version}
public_key=$(public_key_of "$key")
[ ${#public_key} -eq 44 ] || die "$key is not an Ed25519 private key"

if [ -z "$executable" ]; then
  source "$ROOT/scripts/common.sh"
  install_missing_packages
  configure_and_build "$ROOT/build-release" -DCMAKE_BUILD_TYPE=Release -DPINDREL_BUILD_TESTS=OFF \
    -DPINDREL_BUILD_BENCH=OFF -DPINDREL_UPDATE_PUBLIC_KEY="$public_key"
  executable="$ROOT/build-release/src/app/pindrel-recorder"
fi
[ -x "$executable" ] || die "no program at $executable"

arch=$(uname -m)
name="pindrel-recorder-$version-linux-$arch.tar.gz"
mkdir -p "$out"
out=$(cd "$out" && pwd)
folder="$out/Pindrel Recorder"
rm -rf "$folder" "$out/$name" "$out/$name.sig"

# The folder: the program and what it reads at run time, found beside itself.
mkdir -p "$folder/share/applications" "$folder/share/icons/hicolor/scalable/apps"
install -m 0755 "$executable" "$folder/pindrel-recorder"
install -m 0644 "$ROOT/data/pindrel-recorder.desktop" "$folder/share/applications/"
install -m 0644 "$ROOT/data/pindrel-recorder.svg" "$folder/share/icons/hicolor/scalable/apps/"
printf '{"identifier": "com.pindrel.recorder", "version": "%s", "shortVersion": "%s"}\n' \
  "$version" "$short_version" > "$folder/Info.json"

# The archive: owners left out, names sorted, so that the same folder gives the same archive.
tar -C "$out" --owner=0 --group=0 --numeric-owner --sort=name --mtime='@0' \
  -cf - "Pindrel Recorder" | gzip -n > "$out/$name"
signature=$(openssl pkeyutl -sign -rawin -inkey "$key" -in "$out/$name" | base64 -w0)
printf '%s\n' "$signature" > "$out/$name.sig"
length=$(stat -c %s "$out/$name")

description=""
if [ -n "$notes" ]; then
  description="      <description><![CDATA[$(sed 's/]]>/]]]]><![CDATA[>/g' "$notes")]]></description>
"
fi
url="${base_url:+${base_url%/}/}$name"
cat > "$out/appcast.xml" <<FEED
<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:pindrel="urn:pindrel:updates">
  <channel>
    <title>Pindrel Recorder</title>
    <item>
      <title>Pindrel Recorder $(xml_escape "$short_version")</title>
      <pindrel:version>$(xml_escape "$version")</pindrel:version>
      <pindrel:shortVersionString>$(xml_escape "$short_version")</pindrel:shortVersionString>
${description}      <enclosure url="$(xml_escape "$url")" length="$length" type="application/gzip" pindrel:edSignature="$signature"/>
    </item>
  </channel>
</rss>
FEED

echo "release: $folder"
echo "release: $out/$name ($length bytes)"
echo "release: $out/appcast.xml"
echo "public key: $public_key"
