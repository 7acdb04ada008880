#!/usr/bin/env bash
# A GWAS from files with the locusscan command line: simulate PLINK files, scan a quantitative
# and a case/control phenotype with covariates, and plot a results table again. Runs again over
# its own outputs (--overwrite).
set -euo pipefail
dir=${1:-locusscan-example}

locusscan simulate --out "$dir/data" --samples 1000 --variants 5000 --chromosomes 5

locusscan run --bfile "$dir/data/sim" --pheno "$dir/data/phenotypes.tsv" --pheno-name quant \
    --covar "$dir/data/covariates.tsv" --covar-name age sex pc1 pc2 \
    --model linear --out "$dir/results/gwas" --plot --overwrite

locusscan run --bfile "$dir/data/sim" --pheno "$dir/data/phenotypes.tsv" --pheno-name disease \
    --covar "$dir/data/covariates.tsv" --model logistic --chr 1 2 \
    --out "$dir/results/gwas" --format plink2 --overwrite

locusscan plot "$dir/results/gwas.disease.logistic.tsv.gz"
