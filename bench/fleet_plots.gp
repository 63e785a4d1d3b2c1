# The plots of docs/scale.md from fleet_sim's standard runs: gnuplot -e "dir='D'; docs='docs'"
# with D holding NAME.txt (a line per minute) and NAME.seconds.txt (per second around the
# outage) of each run.
set terminal pngcairo size 1000,520 font ",10"
set grid
set key top right
set xlabel "hours from the run's start"
runs = "standard no-jitter no-cdn cdn-loss"
titles = "'CDN, jitter' 'CDN, no jitter' 'no CDN, jitter' 'CDN losing its cache at 9 h'"
minutes(r) = "< grep '^[0-9]' " . dir . "/" . r . ".txt"

set output docs . "/scale-origin.png"
set title "Requests arriving at the origin (mean per minute, 503s included)"
set ylabel "requests/s"
set logscale y
plot for [i=1:words(runs)] minutes(word(runs, i)) using ($1/60):($2 > 0 ? $2 : 1/0) \
    with lines lw 1.5 title word(titles, i)
unset logscale y

set output docs . "/scale-adoption.png"
set title "Share of the fleet's booted devices on the new release"
set xrange [0:72]
set ylabel "share"
set yrange [0:1]
plot for [i=1:words(runs)] minutes(word(runs, i)) using ($1/60):($8/($7+$8)) \
    with lines lw 1.5 title word(titles, i), \
    minutes("three-days") using ($1/60):($8/($7+$8)) with lines lw 1 dt 2 \
    lc rgb "black" title "CDN, jitter, three days"
set yrange [*:*]
set xrange [*:*]

set output docs . "/scale-recovery.png"
set title "The origin per second through the outage and after it"
set ylabel "requests/s"
set xlabel "hours from the run's start"
plot for [i=1:words(runs)] dir . "/" . word(runs, i) . ".seconds.txt" using ($1/3600):2 \
    with lines lw 1 title word(titles, i)
