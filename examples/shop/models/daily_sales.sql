-- Bucket, Parquet: written as data/lake/daily_sales.parquet.
{{ config(target='lake', format='parquet') }}
select cast(ordered_at as date) as day, count(*) as orders, sum(amount) as revenue
from {{ source('app', 'orders') }}
group by 1
