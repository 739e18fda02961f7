// The Go anchors of scheduler_bench: the same task patterns with goroutines.
// Each mode prints one line: the figure and its unit, then how it ran (the
// Go version and GOMAXPROCS).
//
//	tasks sleep N MS         N goroutines each sleeping MS milliseconds, spawned then awaited: seconds
//	tasks inline P N         P goroutines each spawning and awaiting N goroutines one at a time: spawns per second
//	tasks batch P N B        P goroutines each spawning B goroutines and awaiting them all, N times over: spawns per second
//
// The spawn modes are measured exactly as scheduler_bench measures the
// runtime (spawn_rate): in this one process, a run first that is not
// counted, then three runs, the best of which is printed.
//
// GOMAXPROCS sets the number of processors, as VN_ASYNC_THREADS does for the runtime.
package main

import (
	"fmt"
	"os"
	"runtime"
	"strconv"
	"sync"
	"time"
)

// Runs of a spawn pattern, as in scheduler_bench's spawn_rate.
const (
	warmRuns  = 1
	timedRuns = 3
)

func arg(i int) int {
	v, err := strconv.Atoi(os.Args[i])
	if err != nil {
		fmt.Fprintln(os.Stderr, "bad argument", os.Args[i])
		os.Exit(2)
	}
	return v
}

func settings() string {
	return fmt.Sprintf("%s GOMAXPROCS=%d", runtime.Version(), runtime.GOMAXPROCS(0))
}

func sleep(n, ms int) {
	start := time.Now()
	var wg sync.WaitGroup
	wg.Add(n)
	for i := 0; i < n; i++ {
		go func() {
			time.Sleep(time.Duration(ms) * time.Millisecond)
			wg.Done()
		}()
	}
	wg.Wait()
	fmt.Printf("%.3f s %s\n", time.Since(start).Seconds(), settings())
}

// driversOnce runs p goroutines each calling body n times; millions of
// spawns per second.
func driversOnce(p, n, per int, body func()) float64 {
	start := time.Now()
	var all sync.WaitGroup
	all.Add(p)
	for d := 0; d < p; d++ {
		go func() {
			for i := 0; i < n; i++ {
				body()
			}
			all.Done()
		}()
	}
	all.Wait()
	return float64(p*n*per) / time.Since(start).Seconds() / 1e6
}

// drivers prints the best of the timed runs after the warm ones.
func drivers(p, n, per int, body func()) {
	for r := 0; r < warmRuns; r++ {
		driversOnce(p, n, per, body)
	}
	best := 0.0
	for r := 0; r < timedRuns; r++ {
		if v := driversOnce(p, n, per, body); v > best {
			best = v
		}
	}
	fmt.Printf("%.3f M/s %s\n", best, settings())
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: tasks sleep N MS | inline P N | batch P N B")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "sleep":
		sleep(arg(2), arg(3))
	case "inline":
		drivers(arg(2), arg(3), 1, func() {
			done := make(chan struct{})
			go func() { close(done) }()
			<-done
		})
	case "batch":
		b := arg(4)
		drivers(arg(2), arg(3), b, func() {
			var wg sync.WaitGroup
			wg.Add(b)
			for i := 0; i < b; i++ {
				go wg.Done()
			}
			wg.Wait()
		})
	default:
		fmt.Fprintln(os.Stderr, "unknown mode", os.Args[1])
		os.Exit(2)
	}
}
