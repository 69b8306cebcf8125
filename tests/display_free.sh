#!/bin/sh
# The commands that show nothing load nothing of the display: neither the
# image library's windows, nor the cloud library's viewer, surfaces or file
# formats beyond PCD (which bring in the 3-D toolkit), nor the toolkit, nor
# Qt.  (X itself comes with the image library's core, which links GL.)
# Checks what each program names itself (readelf -d) and everything it loads
# (ldd).
#   display_free.sh PROGRAM...
forbidden='libopencv_highgui|libpcl_visualization|libpcl_io|libpcl_surface|libvtk|libQt'
status=0
for program in "$@"; do
  if ! needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p') || [ -z "$needed" ]; then
    echo "$program: readelf lists no libraries" >&2
    status=1
    continue
  fi
  if ! loaded=$(ldd "$program" | awk '{print $1}'); then
    echo "$program: ldd failed" >&2
    status=1
    continue
  fi
  bad=$(printf '%s\n%s\n' "$needed" "$loaded" | grep -E "^($forbidden)" | sort -u)
  if [ -n "$bad" ]; then
    echo "$program loads display libraries:" $bad >&2
    status=1
  else
    echo "$program: $(printf '%s\n' "$loaded" | wc -l) libraries, none of the display's"
  fi
done
exit $status
