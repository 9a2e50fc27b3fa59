#!/usr/bin/env python3
"""Writes noise_a.json and noise_b.json: two runs of the twelve rows of a default run drawn from
one distribution. Each row takes the figures of one of base.json's rows in turn; every run of
every figure is drawn, in both files, from the same log-normal law around base.json's median of
it (a spread of 20%), and each median is that of the runs drawn. Each row also saves
worker_tracer_share as a median alone, as vornek does. Whatever the two runs show is noise.
With seed 2 and each of the 144 figures tested at 5% with no correction, one mutex came out
'faster' (-9.5%) and two figures changed; seeds 1 to 10 gave 2 to 8 such changes each."""
import copy
import json
import math
import os
import random
import statistics

here = os.path.dirname(os.path.abspath(__file__))
base = json.load(open(os.path.join(here, 'base.json')))
rng = random.Random(2)
rows = [('baseline_tally', 'private tally', 'floor'), ('baseline_atomic', 'one atomic add', 'floor'),
        ('pthreads_vornek_locking', 'one mutex', 'program'),
        ('pthreads_vornek_condvar', 'mutex + condvar + flag', 'program'),
        ('omp_vornek_critical', 'OpenMP critical', 'program'),
        ('omp_vornek_critical+passive', 'OpenMP critical, passive', 'program'),
        ('pthreads_vornek_spin', 'spinlock', 'alternative'),
        ('pthreads_vornek_adaptive', 'adaptive mutex', 'alternative'),
        ('pthreads_vornek_ticket', 'ticket lock', 'alternative'),
        ('pthreads_vornek_mcs', 'MCS queue lock', 'alternative'),
        ('omp_vornek_atomic', 'OpenMP atomic', 'alternative'),
        ('omp_vornek_reduction', 'OpenMP reduction', 'alternative')]
kept = ('points', 'threads', 'runs', 'cpus', 'cpu', 'inherited')


def drawn():
    run = {k: base[k] for k in kept}
    run['rows'] = []
    run['row_runs'] = {}
    for i, (name, label, group) in enumerate(rows):
        model = base['rows'][i % 3]
        lists = copy.deepcopy(base['row_runs'][model['row']])
        row = {'row': name, 'guard': label, 'group': group, 'runs': 5, 'status': 'exact'}
        for figure, values in lists.items():
            centre = statistics.median([v for v in values if v is not None])
            if centre == 0:
                continue
            lists[figure] = [float('%.6g' % (centre * math.exp(rng.gauss(0, 0.2)))) for _ in values]
            row[figure] = float('%.6g' % statistics.median(lists[figure]))
        row['worker_tracer_share'] = float('%.4f' % rng.uniform(0.01, 0.1))
        run['rows'].append(row)
        run['row_runs'][name] = {k: v for k, v in lists.items() if k in row}
    return run


def written(run):
    parts = []
    for key, value in run.items():
        if key == 'rows':
            text = '[\n' + ',\n'.join('    ' + json.dumps(r) for r in value) + '\n  ]'
        elif key == 'row_runs':
            text = '{\n' + ',\n'.join('    %s: %s' % (json.dumps(k), json.dumps(v))
                                      for k, v in value.items()) + '\n  }'
        else:
            text = json.dumps(value)
        parts.append('  %s: %s' % (json.dumps(key), text))
    return '{\n' + ',\n'.join(parts) + '\n}\n'


for name in ('noise_a.json', 'noise_b.json'):
    with open(os.path.join(here, name), 'w') as f:
        f.write(written(drawn()))
