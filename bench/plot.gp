# Frames per second by frame size: the plug-in, the design-pattern baselines,
# raw loopback and GStreamer, from qw-bench's throughput.tsv.
# gnuplot -e "tsv='DIR/throughput.tsv'; png='OUT.png'; subtitle='...'" bench/plot.gp
if (!exists("tsv")) tsv = 'throughput.tsv'
if (!exists("png")) png = 'frames_per_second.png'
if (!exists("subtitle")) subtitle = ''

set terminal pngcairo size 900,620 font 'DejaVu Sans,11'
set output png
set title "Receive throughput, one source, 127.0.0.1 (medians)\n{/*0.8 ".subtitle."}"
set logscale xy
set xlabel 'RTP packet size (bytes, framing header not counted)'
set ylabel 'frames per second'
set xtics ('200' 200, '1400' 1400, '8000' 8000, '65000' 65000)
set format y '%.0s%c'
set grid xtics ytics mytics
set key left bottom box opaque
set xrange [150:90000]
set datafile separator "\t"

rfc(col) = (strcol(1) eq 'rfc4571' ? column(col) : 1/0)
dol(col) = (strcol(1) eq 'dollar' ? column(col) : 1/0)
pos(v) = (v > 0 ? v : 1/0)

plot tsv using 2:(pos(rfc(3))) with linespoints lw 3 pt 7 lc rgb '#1f77b4' title "plug-in, RFC 4571", \
     tsv using 2:(pos(dol(3))) with linespoints lw 2 pt 5 dt 2 lc rgb '#1f77b4' title "plug-in, '$'", \
     tsv using 2:(pos(rfc(4))) with linespoints lw 2 pt 9 lc rgb '#ff7f0e' title "(a) baseline: poll, then recv", \
     tsv using 2:(pos(rfc(5))) with linespoints lw 2 pt 11 lc rgb '#2ca02c' title "(b) baseline: recv first", \
     tsv using 2:(pos(rfc(6))) with linespoints lw 2 pt 13 lc rgb '#7f7f7f' title "(c) raw loopback (equivalent)", \
     tsv using 2:(pos(rfc(7))) with linespoints lw 3 pt 3 lc rgb '#d62728' title "(d) GStreamer rtpstreamdepay"
