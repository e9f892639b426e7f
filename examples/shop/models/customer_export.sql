-- Bucket, CSV: written as data/lake/customer_export.csv.
{{ config(target='lake', format='csv') }}
select id as customer_id, name, email from {{ source('app', 'customers') }}
